// The process entry: everything happens in the service host.

#include "service/service_host.hpp"

int main() { return zelvora::service::run_service_host(); }
