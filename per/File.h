// A handle on a file or device opened by path.
#pragma once

#include "platform/win_types.h"

#include <string>

namespace PER {

class File {
  public:
    File();
    virtual ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path with CreateFileA: read access only when readOnly, a new file when createAlways.
    virtual bool Open();
    // Closes the handle if it is open; the handle value itself is kept.
    void Close();

    bool IsOpen() const { return isOpen; }
    HANDLE Handle() const { return handle; }
    const std::string& Path() const { return path; }

  protected:
    bool isOpen = false;
    HANDLE handle = nullptr;
    // The drive handle serves only queries, so read access is all that is asked for.
    bool readOnly = true;
    bool createAlways = false;
    std::string path;
};

} // namespace PER
