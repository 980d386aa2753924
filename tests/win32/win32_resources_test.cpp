// The resources of the built VkDrumlin.exe (beside this test program), read back through the
// system's own resource and version calls: dialog 102, icon group 132, the manifest and the version
// block. Every read stays within the resource's reported size.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring ToolPath() {
    wchar_t self[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    path.resize(path.find_last_of(L"\\/") + 1);
    return path + L"VkDrumlin.exe";
}

class ToolResources : public ::testing::Test {
  protected:
    void SetUp() override {
        module = ::LoadLibraryExW(ToolPath().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << "VkDrumlin.exe beside the tests: error " << ::GetLastError();
    }
    void TearDown() override {
        if (module != nullptr) {
            ::FreeLibrary(module);
        }
    }

    // The bytes of one resource, empty when it is absent. The type is one of the RT_ numbers.
    std::vector<std::uint8_t> Resource(LPCSTR type, int id) {
        HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(id), type);
        if (found == nullptr) {
            return {};
        }
        const DWORD size = ::SizeofResource(module, found);
        const auto* data = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(module, found)));
        return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>{};
    }

    HMODULE module = nullptr;
};

// Reads little-endian fields in order and notices any read past the end.
class Reader {
  public:
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint32_t Read(std::size_t width) {
        if (pos_ + width > bytes_.size()) {
            overrun_ = true;
            pos_ = bytes_.size();
            return 0;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v |= std::uint32_t{bytes_[pos_ + i]} << (8 * i);
        }
        pos_ += width;
        return v;
    }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Read(2)); }
    std::uint32_t Dword() { return Read(4); }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Read(1)); }
    std::u16string Text() {
        std::u16string s;
        for (char16_t c; !overrun_ && (c = static_cast<char16_t>(Word())) != 0;) {
            s += c;
        }
        return s;
    }
    void AlignDword() { pos_ = (pos_ + 3) & ~std::size_t{3}; }
    bool Overrun() const { return overrun_; }
    bool AtEnd() const { return pos_ >= bytes_.size(); }

  private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
    bool overrun_ = false;
};

std::u16string Lower(std::u16string s) {
    for (char16_t& c : s) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return s;
}

TEST_F(ToolResources, Dialog102IsTheHiddenDialogWithItsOneButton) {
    const auto bytes = Resource(RT_DIALOG, 102);
    ASSERT_FALSE(bytes.empty());
    Reader r(bytes);
    EXPECT_EQ(r.Word(), 1u);           // dlgVer: an extended template
    EXPECT_EQ(r.Word(), 0xFFFFu);      // signature
    EXPECT_EQ(r.Dword(), 0u);          // helpID
    EXPECT_EQ(r.Dword(), 0x00040080u); // WS_EX_APPWINDOW | WS_EX_TOOLWINDOW
    EXPECT_EQ(r.Dword(), 0x90C808C8u); // WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_CENTER |
                                       // DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS
    EXPECT_EQ(r.Word(), 1u);           // one control
    EXPECT_EQ(r.Word(), 0u);           // x
    EXPECT_EQ(r.Word(), 0u);           // y
    EXPECT_EQ(r.Word(), 103u);         // cx
    EXPECT_EQ(r.Word(), 28u);          // cy
    EXPECT_EQ(r.Text(), u"");          // no menu
    EXPECT_EQ(r.Text(), u"");          // the standard dialog class
    EXPECT_EQ(r.Text(), u"VkDrumlin");
    EXPECT_EQ(r.Word(), 8u); // point size
    EXPECT_EQ(r.Word(), 0u); // weight
    EXPECT_EQ(r.Byte(), 0u); // not italic
    EXPECT_EQ(r.Byte(), 1u); // DEFAULT_CHARSET
    EXPECT_EQ(r.Text(), u"MS Shell Dlg");

    r.AlignDword();
    EXPECT_EQ(r.Dword(), 0u);          // helpID
    EXPECT_EQ(r.Dword(), 0u);          // no extended style
    EXPECT_EQ(r.Dword(), 0x50000001u); // WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON
    EXPECT_EQ(r.Word(), 29u);
    EXPECT_EQ(r.Word(), 7u);
    EXPECT_EQ(r.Word(), 50u);
    EXPECT_EQ(r.Word(), 16u);
    EXPECT_EQ(r.Dword(), 1001u);
    // The button class, as its predefined atom or by name.
    const std::uint16_t first = r.Word();
    if (first == 0xFFFF) {
        EXPECT_EQ(r.Word(), 0x0080u);
    } else {
        std::u16string name(1, static_cast<char16_t>(first));
        name += r.Text();
        EXPECT_EQ(Lower(name), u"button");
    }
    EXPECT_EQ(r.Text(), u"OK");
    EXPECT_EQ(r.Word(), 0u); // no creation data
    EXPECT_FALSE(r.Overrun());
}

TEST_F(ToolResources, IconGroup132Holds32And16PixelImagesOf16Colours) {
    const auto group = Resource(RT_GROUP_ICON, 132);
    ASSERT_FALSE(group.empty());
    Reader r(group);
    EXPECT_EQ(r.Word(), 0u); // reserved
    EXPECT_EQ(r.Word(), 1u); // icons
    ASSERT_EQ(r.Word(), 2u);
    for (const std::uint32_t size : {32u, 16u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(r.Byte(), size); // width
        EXPECT_EQ(r.Byte(), size); // height
        EXPECT_EQ(r.Byte(), 16u);  // colours
        EXPECT_EQ(r.Byte(), 0u);   // reserved
        EXPECT_EQ(r.Word(), 1u);   // planes
        EXPECT_EQ(r.Word(), 4u);   // bits per pixel
        const std::uint32_t bytes = r.Dword();
        const int id = r.Word();
        ASSERT_FALSE(r.Overrun());

        const auto image = Resource(RT_ICON, id);
        ASSERT_EQ(image.size(), bytes);
        Reader header(image);
        EXPECT_EQ(header.Dword(), 40u);      // BITMAPINFOHEADER
        EXPECT_EQ(header.Dword(), size);     // width
        EXPECT_EQ(header.Dword(), 2 * size); // height of the colour and mask bitmaps together
        EXPECT_EQ(header.Word(), 1u);
        EXPECT_EQ(header.Word(), 4u);
        // 40-byte header, 16 palette entries, the 4-bit image and the 1-bit mask, rows in whole DWORDs.
        const std::uint32_t colourRow = (size * 4 / 8 + 3) / 4 * 4;
        const std::uint32_t maskRow = (size / 8 + 3) / 4 * 4;
        EXPECT_EQ(bytes, 40 + 16 * 4 + size * (colourRow + maskRow));

        HICON icon =
            ::CreateIconFromResourceEx(const_cast<std::uint8_t*>(image.data()), bytes, TRUE, 0x00030000,
                                       static_cast<int>(size), static_cast<int>(size), 0);
        EXPECT_NE(icon, nullptr);
        if (icon != nullptr) {
            ::DestroyIcon(icon);
        }
    }
}

TEST_F(ToolResources, ManifestAsksForAdministratorAndCommonControls6) {
    const auto bytes = Resource(RT_MANIFEST, 1);
    ASSERT_FALSE(bytes.empty());
    const std::string manifest(bytes.begin(), bytes.end());
    for (const char* part :
         {"<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>",
          "type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
          "processorArchitecture=\"amd64\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\""}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
    // One manifest only: no toolchain default beside ours.
    EXPECT_TRUE(Resource(RT_MANIFEST, 2).empty());
    EXPECT_TRUE(Resource(RT_MANIFEST, 3).empty());
}

TEST_F(ToolResources, VersionBlockCarriesTheVersionsAndNames) {
    const std::wstring path = ToolPath();
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u); // 2.0
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u); // .0.1
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);

    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                                 reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], 0x0409u); // US English
    EXPECT_EQ(translation[1], 1252u);

    const struct {
        const wchar_t* name;
        const wchar_t* value;
    } strings[] = {
        {L"FileDescription", L"VkDrumlin.exe"},
        {L"InternalName", L"VkDrumlin.exe"},
        {L"OriginalFilename", L"VkDrumlin.exe"},
        {L"ProductName", L"VkDrumlin"},
    };
    for (const auto& s : strings) {
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904e4\\") + s.name;
        wchar_t* value = nullptr;
        ASSERT_TRUE(::VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
            << std::string(key.begin(), key.end());
        EXPECT_EQ(std::wstring(value), s.value);
    }
}

} // namespace
