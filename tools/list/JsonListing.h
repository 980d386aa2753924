// The listing as one JSON document for programs: every field of the inventory and of the lister,
// laid out from the model alone (Listing.h).
#pragma once

#include "tools/list/Listing.h"

#include <ostream>

namespace lister {

// Name and version of the document. 1 was the document without this field and without the lister's
// own fields; 2 added them; 3 added the true free space, what became of each gap row and the table's
// warnings: a gap row is the inventory's, not free space by itself; 4 named the document, gave each
// fact one name (the inventory's own record of a row and of a drive under "windows"), units in the
// names that are not bytes, and leaves out the fields that do not apply to a row or a drive.
inline constexpr char kFormat[] = "drumlin-list";
inline constexpr int kFormatVersion = 4;

// The document as the JSON library would write it whole, two spaces of indent.
void WriteJson(const Listing& listing, std::ostream& out);

} // namespace lister
