// backends.hpp - the constructors of the transport's implementations, for
// the one place that picks the process's transport (select.cpp).
#pragma once

#include <orv/atmi/transport.hpp>

namespace orv::atmi {

namespace unixsock {
// Unix sockets and registry files in ORV_RUNDIR: one host.
Transport *make_transport();
}  // namespace unixsock

namespace natsnet {
// NATS subjects and JetStream key-value buckets: a domain over many hosts.
Transport *make_transport();
}  // namespace natsnet

}  // namespace orv::atmi
