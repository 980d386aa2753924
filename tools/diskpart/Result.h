// diskpart's steps return the one result type of the system (base/Result.h).
#pragma once

#include "base/Result.h"

namespace diskpart {

using base::Fail;
using base::Failure;
using base::Result;

} // namespace diskpart
