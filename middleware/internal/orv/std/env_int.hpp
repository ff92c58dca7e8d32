// env_int.hpp - bounded whole numbers from text and from the environment.
// One failure policy for every numeric setting: the refusal names the
// variable, the value it has and the range it must be in.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// `text` as a decimal whole number (an optional sign, then digits only) in
// min..max. false, out untouched, for anything else.
bool parse_long(std::string_view text, long min, long max, long &out);

// The setting `name` from the environment: dflt when it is unset or empty.
// false when it is not a whole number in min..max; `why` then reads like
// "ORV_THREADS=[abc] is not a whole number in 1..256" (the value cut short
// when long), for the caller's refusal.
bool env_long(const char *name, long min, long max, long dflt, long &out, std::string &why);

}  // namespace orv
