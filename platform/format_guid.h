// The format layer's GUID (format/Guid.h) and the Windows GUID the seam hands out hold the same
// fields; these convert between them.
#pragma once

#include "format/Guid.h"
#include "platform/win_types.h"

#include <algorithm>

namespace platform {

inline format::Guid FormatGuid(const GUID& g) {
    format::Guid f;
    f.data1 = g.Data1;
    f.data2 = g.Data2;
    f.data3 = g.Data3;
    std::copy_n(g.Data4, 8, f.data4.begin());
    return f;
}

inline GUID WindowsGuid(const format::Guid& f) {
    GUID g{};
    g.Data1 = f.data1;
    g.Data2 = f.data2;
    g.Data3 = f.data3;
    std::copy_n(f.data4.begin(), 8, g.Data4);
    return g;
}

} // namespace platform
