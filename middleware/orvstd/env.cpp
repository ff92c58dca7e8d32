// env.cpp - configuration helpers: environment lookup and the domain directory.
#include <orvstd.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" const char *orv_getenv(const char *name, const char *dflt)
{
    const char *v = name ? getenv(name) : nullptr;
    if (v)
        return v;
    return dflt ? dflt : "";
}

extern "C" const char *orv_rundir(void)
{
    // recomputed per call (the environment may change); valid until this thread's next call
    thread_local std::string dir;
    const char *v = getenv("ORV_RUNDIR");
    if (v && *v)
        dir = v;
    else
        dir = "/tmp/orvane-" + std::to_string(static_cast<unsigned long>(getuid()));
    return dir.c_str();
}
