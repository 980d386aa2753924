#include "format/Guid.h"

#include "format/LittleEndian.h"

#include <algorithm>

namespace format {

Guid ReadGuid(const std::uint8_t* at) {
    Guid g;
    g.data1 = le::Get32(at);
    g.data2 = le::Get16(at + 4);
    g.data3 = le::Get16(at + 6);
    std::copy_n(at + 8, 8, g.data4.begin());
    return g;
}

void PutGuid(std::uint8_t* at, const Guid& g) {
    le::Put32(at, g.data1);
    le::Put16(at + 4, g.data2);
    le::Put16(at + 6, g.data3);
    std::copy_n(g.data4.begin(), 8, at + 8);
}

} // namespace format
