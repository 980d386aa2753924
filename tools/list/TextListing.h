// The listing as a table for people: each drive's facts, its rows in columns, and below them its
// free space. Laid out from the model alone (Listing.h).
#pragma once

#include "tools/list/Listing.h"

#include <ostream>

namespace lister {

// Every drive of the listing, or "No drives." when there is none.
void WriteTable(const Listing& listing, std::ostream& out);

} // namespace lister
