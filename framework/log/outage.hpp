// Outages of the services the program needs (the database, the key-value store behind sessions and caches),
// logged once each: the first failure met logs one error line, the requests that meet the same outage after
// it log nothing, and the first connection opened again logs the end.
#pragma once

#include <string_view>

namespace qn::log {

enum class Service { database, store };

// Called by whoever meets the service out of reach; logs `detail` when this call starts the outage.
void outage_met(Service service, std::string_view detail);

// Called once a new connection to the service opened: logs the end of an outage in course, else nothing.
void service_reached(Service service);

// True between the outage's first failure and the next connection opened.
bool in_outage(Service service);

}  // namespace qn::log
