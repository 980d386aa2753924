// The ReAgent.xml reader (format/ReAgentXml.h): the file as REAgentC writes it, with Windows RE in
// place and not, read to its WinreLocation; and each thing outside the subset it reads refused
// with a reason of its own rather than misread.
#include "format/ReAgentXml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace reagent = format::reagent;

const std::string kInPlace =
    "<?xml version='1.0' encoding='utf-8' standalone='yes'?>\r\n"
    "<WindowsRE version=\"2.0\">\r\n"
    "  <WinreBCD id=\"{8f0e1a5c-7c3b-11ef-9a2d-8c1645e0b9a1}\"/>\r\n"
    "  <WinreLocation path=\"\\Recovery\\WindowsRE\" id=\"0\" offset=\"420886872064\" "
    "guid=\"{3B2F5D7E-1A4C-4E8B-9F6D-2C7A8E1B0D45}\"/>\r\n"
    "  <ImageLocation path=\"\" id=\"0\" offset=\"0\" guid=\"{00000000-0000-0000-0000-000000000000}\"/>\r\n"
    "  <InstallState state=\"1\"/>\r\n"
    "</WindowsRE>\r\n";

TEST(ReAgentXml, TheFileAsREAgentCWritesIt) {
    const base::Result<reagent::ReAgent> read = reagent::Parse(kInPlace);
    ASSERT_TRUE(read) << read.Message();
    ASSERT_TRUE(read->location);
    EXPECT_EQ(read->location->path, "\\Recovery\\WindowsRE");
    EXPECT_EQ(read->location->id, 0u);
    EXPECT_EQ(read->location->offset, 420886872064u);
    ASSERT_TRUE(read->location->guid);
    EXPECT_EQ(read->location->guid->data1, 0x3B2F5D7Eu);
    EXPECT_EQ(read->location->guid->data2, 0x1A4Cu);
    EXPECT_EQ(read->location->guid->data3, 0x4E8Bu);
    EXPECT_EQ(read->location->guid->data4[0], 0x9F);
    EXPECT_EQ(read->location->guid->data4[7], 0x45);
    EXPECT_EQ(read->installState, 1u);

    // Windows RE disabled: the location is there, without a path; a BOM, comments, references and
    // an element with content are read too.
    const base::Result<reagent::ReAgent> disabled =
        reagent::Parse("\xef\xbb\xbf<!-- kept by REAgentC --><WindowsRE><WinreLocation path='' id='0' "
                       "offset='0'></WinreLocation>"
                       "<Other a=\"&lt;&amp;&#x41;&#66;&quot;\"><Inner/></Other></WindowsRE>");
    ASSERT_TRUE(disabled) << disabled.Message();
    ASSERT_TRUE(disabled->location);
    EXPECT_EQ(disabled->location->path, "");
    EXPECT_FALSE(disabled->location->guid);
    EXPECT_FALSE(disabled->installState);
    // A WinreLocation deeper than the root's children is not the one.
    const base::Result<reagent::ReAgent> nested =
        reagent::Parse("<WindowsRE><X><WinreLocation path='a' id='0' offset='1'/></X></WindowsRE>");
    ASSERT_TRUE(nested) << nested.Message();
    EXPECT_FALSE(nested->location);
}

TEST(ReAgentXml, WhatItDoesNotReadIsRefusedWithAReason) {
    std::string deep = "<WindowsRE>";
    for (int i = 0; i < 8; ++i) {
        deep += "<a>";
    }
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "no WindowsRE element"},
        {std::string(reagent::kMostBytes + 1, ' '), "larger than 65536 bytes"},
        {"\xff\xfe<\0W\0", "UTF-16"},
        {std::string("<WindowsRE/>\0", 13), "a NUL byte"},
        {"<WindowsRE a='\xc3\x28'/>", "not UTF-8"},
        {"<?xml version='1.0' encoding='utf-16'?><WindowsRE/>", "an encoding other than UTF-8 (utf-16)"},
        {"<!DOCTYPE WindowsRE><WindowsRE/>", "a DOCTYPE or CDATA section"},
        {"<WindowsRE><![CDATA[x]]></WindowsRE>", "a DOCTYPE or CDATA section"},
        {"<WindowsRE><?pi x?></WindowsRE>", "a processing instruction"},
        {"<WindowsRE>text</WindowsRE>", "text between elements"},
        {"<WindowsRE></Other>", "the end tag Other closes no element"},
        {"<WindowsRE><a>", "the element a does not end"},
        {"<WindowsRE/><WindowsRE/>", "a second root element"},
        {"<ReAgent/>", "its root element is ReAgent, not WindowsRE"},
        {"<WindowsRE a='1' a='2'/>", "the attribute a twice"},
        {"<WindowsRE a=1/>", "not quoted"},
        {"<WindowsRE a='&nbsp;'/>", "an entity this reader does not know"},
        {"<WindowsRE a='&#0;'/>", "a character reference to no character"},
        {"<WindowsRE a='x<'/>", "a '<' in an attribute's value"},
        {"<WindowsRE><!-- open", "a comment that does not end"},
        {deep, "nested more than 8 deep"},
        {"<WindowsRE><WinreLocation id='0' offset='0'/></WindowsRE>", "WinreLocation has no path"},
        {"<WindowsRE><WinreLocation path='' id='0' offset='-1'/></WindowsRE>", "offset is not a number"},
        {"<WindowsRE><WinreLocation path='' id='0' offset='18446744073709551616'/></WindowsRE>",
         "offset is not a number of 64 bits"},
        {"<WindowsRE><WinreLocation path='' offset='0'/></WindowsRE>", "WinreLocation has no id"},
        {"<WindowsRE><WinreLocation path='' id='0' offset='0' "
         "guid='3b2f5d7e-1a4c-4e8b-9f6d-2c7a8e1b0d45'/></WindowsRE>",
         "guid is not a GUID in braces"},
        {"<WindowsRE><WinreLocation path='' id='0' offset='0'/><WinreLocation path='' id='0' "
         "offset='0'/></WindowsRE>",
         "two WinreLocation elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const base::Result<reagent::ReAgent> read = reagent::Parse(c.text);
        ASSERT_FALSE(read);
        EXPECT_NE(read.Message().find(c.reason), std::string::npos) << read.Message();
    }
}

} // namespace
