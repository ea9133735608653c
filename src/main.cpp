// The process entry: everything happens in the service host.

#include "service/service_host.hpp"

int main() { return zelvora::run_service_host(); }
