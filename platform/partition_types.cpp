#include "platform/partition_types.h"

#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>

namespace platform {
namespace {

constexpr PartitionType Gpt(GUID guid, const char* name, TypeKind kind) {
    PartitionType t;
    t.gpt = true;
    t.guid = guid;
    t.name = name;
    t.kind = kind;
    return t;
}

// Evaluated while compiling only: a character that is no hex digit reaches std::abort, which no
// compile-time evaluation may call, and so stops the table from compiling.
consteval std::uint32_t HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint32_t>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint32_t>(c - 'A' + 10);
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint32_t>(c - 'a' + 10);
    }
    std::abort();
}

consteval std::uint32_t HexAt(const char* text, int at, int digits) {
    std::uint32_t value = 0;
    for (int i = 0; i < digits; ++i) {
        value = value << 4 | HexDigit(text[at + i]);
    }
    return value;
}

// A type GUID as sfdisk prints it, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", so that the table reads
// like util-linux's list.
consteval PartitionType Gpt(const char (&text)[37], const char* name, TypeKind kind) {
    GUID g{};
    g.Data1 = HexAt(text, 0, 8);
    g.Data2 = static_cast<std::uint16_t>(HexAt(text, 9, 4));
    g.Data3 = static_cast<std::uint16_t>(HexAt(text, 14, 4));
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = static_cast<std::uint8_t>(HexAt(text, i < 2 ? 19 + 2 * i : 20 + 2 * i, 2));
    }
    return Gpt(g, name, kind);
}

constexpr PartitionType Mbr(std::uint8_t byte, const char* name, TypeKind kind) {
    PartitionType t;
    t.mbr = byte;
    t.name = name;
    t.kind = kind;
    return t;
}

constexpr PartitionType Lettered(PartitionType t) {
    t.windowsLetter = true;
    return t;
}

constexpr PartitionType NoShrink(PartitionType t) {
    t.diskpartRefusesShrink = true;
    return t;
}

constexpr PartitionType NotAsNewId(PartitionType t) {
    t.diskpartRefusesAsNewId = true;
    return t;
}

constexpr PartitionType NoRetype(PartitionType t) {
    t.diskpartRefusesRetype = true;
    return t;
}

using K = TypeKind;

// Names as util-linux's fdisk gives them, so that our listing reads like sfdisk's: every type that
// `sfdisk --list-types` names for gpt and dos (the test compares), and a few more.
// A plain array: deducing a std::array of this many elements is beyond what clang allows.
constexpr PartitionType kTypes[] = {
    // Windows, and the firmware types Windows disks carry
    Lettered(Gpt(kBasicDataGuid, "Microsoft basic data", K::Data)),
    NoShrink(Gpt(kEfiSystemGuid, "EFI System", K::EfiSystem)),
    NoRetype(NotAsNewId(Gpt(kMsftReservedGuid, "Microsoft reserved", K::MsftReserved))),
    NoShrink(Gpt(kMsftRecoveryGuid, "Windows recovery environment", K::Recovery)),
    NotAsNewId(Gpt("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Microsoft LDM metadata", K::Metadata)),
    NotAsNewId(Gpt("AF9B60A0-1431-4F62-BC68-3311714A69AD", "Microsoft LDM data", K::Data)),
    NotAsNewId(Gpt("DB97DBA9-0840-4BAE-97F0-FFB9A327C7E1", "Microsoft cluster metadata", K::Metadata)),
    Gpt("E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Microsoft Storage Spaces", K::Data),
    Gpt("21686148-6449-6E6F-744E-656564454649", "BIOS boot", K::Metadata),
    Gpt("024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme", K::Metadata),
    // Every other type util-linux names, in sfdisk's order
    Gpt("D3BFE2DE-3DAF-11DF-BA40-E3A556D89593", "Intel Fast Flash", K::Metadata),
    Gpt("F4019732-066E-4E12-8273-346C5641494F", "Sony boot partition", K::Recovery),
    Gpt("BFBFAFE7-A34F-448A-9A5B-6213EB736C22", "Lenovo boot partition", K::Recovery),
    Gpt("9E1A2D38-C612-4316-AA26-8B49521E5A8B", "PowerPC PReP boot", K::Metadata),
    Gpt("7412F7D5-A156-4B13-81DC-867174929325", "ONIE boot", K::Metadata),
    Gpt("D4E6E2CD-4469-46F3-B5CB-1BFF57AFC149", "ONIE config", K::Metadata),
    Gpt("37AFFC90-EF7D-4E96-91C3-2D7AE055B174", "IBM General Parallel Fs", K::Data),
    Gpt("75894C1E-3AEB-11D3-B7C1-7B03A0000000", "HP-UX data", K::Data),
    Gpt("E2A1E728-32E3-11D6-A682-7B03A0000000", "HP-UX service", K::Data),
    Gpt("0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap", K::Swap),
    Gpt("0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem", K::Data),
    Gpt("3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux server data", K::Data),
    Gpt("44479540-F297-41B2-9AF7-D131D5F0458A", "Linux root (x86)", K::Data),
    Gpt("4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)", K::Data),
    Gpt("6523F8AE-3EB1-4E2A-A05A-18B695AE656F", "Linux root (Alpha)", K::Data),
    Gpt("D27F46ED-2919-4CB8-BD25-9531F3C16534", "Linux root (ARC)", K::Data),
    Gpt("69DAD710-2CE4-4E3C-B16C-21A1D49ABED3", "Linux root (ARM)", K::Data),
    Gpt("B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Linux root (ARM-64)", K::Data),
    Gpt("993D8D3D-F80E-4225-855A-9DAF8ED7EA97", "Linux root (IA-64)", K::Data),
    Gpt("77055800-792C-4F94-B39A-98C91B762BB6", "Linux root (LoongArch-64)", K::Data),
    Gpt("37C58C8A-D913-4156-A25F-48B1B64E07F0", "Linux root (MIPS-32 LE)", K::Data),
    Gpt("700BDA43-7A34-4507-B179-EEB93D7A7CA3", "Linux root (MIPS-64 LE)", K::Data),
    Gpt("1DE3F1EF-FA98-47B5-8DCD-4A860A654D78", "Linux root (PPC)", K::Data),
    Gpt("912ADE1D-A839-4913-8964-A10EEE08FBD2", "Linux root (PPC64)", K::Data),
    Gpt("C31C45E6-3F39-412E-80FB-4809C4980599", "Linux root (PPC64LE)", K::Data),
    Gpt("60D5A7FE-8E7D-435C-B714-3DD8162144E1", "Linux root (RISC-V-32)", K::Data),
    Gpt("72EC70A6-CF74-40E6-BD49-4BDA08E8F224", "Linux root (RISC-V-64)", K::Data),
    Gpt("08A7ACEA-624C-4A20-91E8-6E0FA67D23F9", "Linux root (S390)", K::Data),
    Gpt("5EEAD9A9-FE09-4A1E-A1D7-520D00531306", "Linux root (S390X)", K::Data),
    Gpt("C50CDD70-3862-4CC3-90E1-809A8C93EE2C", "Linux root (TILE-Gx)", K::Data),
    Gpt("8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved", K::Metadata),
    Gpt("933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home", K::Data),
    Gpt("A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID", K::Metadata),
    Gpt("E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM", K::Metadata),
    Gpt("4D21B016-B534-45C2-A9FB-5C16E091FD2D", "Linux variable data", K::Data),
    Gpt("7EC6F557-3BC5-4ACA-B293-16EF5DF639D1", "Linux temporary data", K::Data),
    Gpt("75250D76-8CC6-458E-BD66-BD47CC81A812", "Linux /usr (x86)", K::Data),
    Gpt("8484680C-9521-48C6-9C11-B0720656F69E", "Linux /usr (x86-64)", K::Data),
    Gpt("E18CF08C-33EC-4C0D-8246-C6C6FB3DA024", "Linux /usr (Alpha)", K::Data),
    Gpt("7978A683-6316-4922-BBEE-38BFF5A2FECC", "Linux /usr (ARC)", K::Data),
    Gpt("7D0359A3-02B3-4F0A-865C-654403E70625", "Linux /usr (ARM)", K::Data),
    Gpt("B0E01050-EE5F-4390-949A-9101B17104E9", "Linux /usr (ARM-64)", K::Data),
    Gpt("4301D2A6-4E3B-4B2A-BB94-9E0B2C4225EA", "Linux /usr (IA-64)", K::Data),
    Gpt("E611C702-575C-4CBE-9A46-434FA0BF7E3F", "Linux /usr (LoongArch-64)", K::Data),
    Gpt("0F4868E9-9952-4706-979F-3ED3A473E947", "Linux /usr (MIPS-32 LE)", K::Data),
    Gpt("C97C1F32-BA06-40B4-9F22-236061B08AA8", "Linux /usr (MIPS-64 LE)", K::Data),
    Gpt("7D14FEC5-CC71-415D-9D6C-06BF0B3C3EAF", "Linux /usr (PPC)", K::Data),
    Gpt("2C9739E2-F068-46B3-9FD0-01C5A9AFBCCA", "Linux /usr (PPC64)", K::Data),
    Gpt("15BB03AF-77E7-4D4A-B12B-C0D084F7491C", "Linux /usr (PPC64LE)", K::Data),
    Gpt("B933FB22-5C3F-4F91-AF90-E2BB0FA50702", "Linux /usr (RISC-V-32)", K::Data),
    Gpt("BEAEC34B-8442-439B-A40B-984381ED097D", "Linux /usr (RISC-V-64)", K::Data),
    Gpt("CD0F869B-D0FB-4CA0-B141-9EA87CC78D66", "Linux /usr (S390)", K::Data),
    Gpt("8A4F5770-50AA-4ED3-874A-99B710DB6FEA", "Linux /usr (S390X)", K::Data),
    Gpt("55497029-C7C1-44CC-AA39-815ED1558630", "Linux /usr (TILE-Gx)", K::Data),
    Gpt("D13C5D3B-B5D1-422A-B29F-9454FDC89D76", "Linux root verity (x86)", K::Metadata),
    Gpt("2C7357ED-EBD2-46D9-AEC1-23D437EC2BF5", "Linux root verity (x86-64)", K::Metadata),
    Gpt("FC56D9E9-E6E5-4C06-BE32-E74407CE09A5", "Linux root verity (Alpha)", K::Metadata),
    Gpt("24B2D975-0F97-4521-AFA1-CD531E421B8D", "Linux root verity (ARC)", K::Metadata),
    Gpt("7386CDF2-203C-47A9-A498-F2ECCE45A2D6", "Linux root verity (ARM)", K::Metadata),
    Gpt("DF3300CE-D69F-4C92-978C-9BFB0F38D820", "Linux root verity (ARM-64)", K::Metadata),
    Gpt("86ED10D5-B607-45BB-8957-D350F23D0571", "Linux root verity (IA-64)", K::Metadata),
    Gpt("F3393B22-E9AF-4613-A948-9D3BFBD0C535", "Linux root verity (LoongArch-64)", K::Metadata),
    Gpt("D7D150D2-2A04-4A33-8F12-16651205FF7B", "Linux root verity (MIPS-32 LE)", K::Metadata),
    Gpt("16B417F8-3E06-4F57-8DD2-9B5232F41AA6", "Linux root verity (MIPS-64 LE)", K::Metadata),
    Gpt("98CFE649-1588-46DC-B2F0-ADD147424925", "Linux root verity (PPC)", K::Metadata),
    Gpt("9225A9A3-3C19-4D89-B4F6-EEFF88F17631", "Linux root verity (PPC64)", K::Metadata),
    Gpt("906BD944-4589-4AAE-A4E4-DD983917446A", "Linux root verity (PPC64LE)", K::Metadata),
    Gpt("AE0253BE-1167-4007-AC68-43926C14C5DE", "Linux root verity (RISC-V-32)", K::Metadata),
    Gpt("B6ED5582-440B-4209-B8DA-5FF7C419EA3D", "Linux root verity (RISC-V-64)", K::Metadata),
    Gpt("7AC63B47-B25C-463B-8DF8-B4A94E6C90E1", "Linux root verity (S390)", K::Metadata),
    Gpt("B325BFBE-C7BE-4AB8-8357-139E652D2F6B", "Linux root verity (S390X)", K::Metadata),
    Gpt("966061EC-28E4-4B2E-B4A5-1F0A825A1D84", "Linux root verity (TILE-Gx)", K::Metadata),
    Gpt("8F461B0D-14EE-4E81-9AA9-049B6FB97ABD", "Linux /usr verity (x86)", K::Metadata),
    Gpt("77FF5F63-E7B6-4633-ACF4-1565B864C0E6", "Linux /usr verity (x86-64)", K::Metadata),
    Gpt("8CCE0D25-C0D0-4A44-BD87-46331BF1DF67", "Linux /usr verity (Alpha)", K::Metadata),
    Gpt("FCA0598C-D880-4591-8C16-4EDA05C7347C", "Linux /usr verity (ARC)", K::Metadata),
    Gpt("C215D751-7BCD-4649-BE90-6627490A4C05", "Linux /usr verity (ARM)", K::Metadata),
    Gpt("6E11A4E7-FBCA-4DED-B9E9-E1A512BB664E", "Linux /usr verity (ARM-64)", K::Metadata),
    Gpt("6A491E03-3BE7-4545-8E38-83320E0EA880", "Linux /usr verity (IA-64)", K::Metadata),
    Gpt("F46B2C26-59AE-48F0-9106-C50ED47F673D", "Linux /usr verity (LoongArch-64)", K::Metadata),
    Gpt("46B98D8D-B55C-4E8F-AAB3-37FCA7F80752", "Linux /usr verity (MIPS-32 LE)", K::Metadata),
    Gpt("3C3D61FE-B5F3-414D-BB71-8739A694A4EF", "Linux /usr verity (MIPS-64 LE)", K::Metadata),
    Gpt("DF765D00-270E-49E5-BC75-F47BB2118B09", "Linux /usr verity (PPC)", K::Metadata),
    Gpt("BDB528A5-A259-475F-A87D-DA53FA736A07", "Linux /usr verity (PPC64)", K::Metadata),
    Gpt("EE2B9983-21E8-4153-86D9-B6901A54D1CE", "Linux /usr verity (PPC64LE)", K::Metadata),
    Gpt("CB1EE4E3-8CD0-4136-A0A4-AA61A32E8730", "Linux /usr verity (RISC-V-32)", K::Metadata),
    Gpt("8F1056BE-9B05-47C4-81D6-BE53128E5B54", "Linux /usr verity (RISC-V-64)", K::Metadata),
    Gpt("B663C618-E7BC-4D6D-90AA-11B756BB1797", "Linux /usr verity (S390)", K::Metadata),
    Gpt("31741CC4-1A2A-4111-A581-E00B447D2D06", "Linux /usr verity (S390X)", K::Metadata),
    Gpt("2FB4BF56-07FA-42DA-8132-6B139F2026AE", "Linux /usr verity (TILE-Gx)", K::Metadata),
    Gpt("5996FC05-109C-48DE-808B-23FA0830B676", "Linux root verity sign. (x86)", K::Metadata),
    Gpt("41092B05-9FC8-4523-994F-2DEF0408B176", "Linux root verity sign. (x86-64)", K::Metadata),
    Gpt("D46495B7-A053-414F-80F7-700C99921EF8", "Linux root verity sign. (Alpha)", K::Metadata),
    Gpt("143A70BA-CBD3-4F06-919F-6C05683A78BC", "Linux root verity sign. (ARC)", K::Metadata),
    Gpt("42B0455F-EB11-491D-98D3-56145BA9D037", "Linux root verity sign. (ARM)", K::Metadata),
    Gpt("6DB69DE6-29F4-4758-A7A5-962190F00CE3", "Linux root verity sign. (ARM-64)", K::Metadata),
    Gpt("E98B36EE-32BA-4882-9B12-0CE14655F46A", "Linux root verity sign. (IA-64)", K::Metadata),
    Gpt("5AFB67EB-ECC8-4F85-AE8E-AC1E7C50E7D0", "Linux root verity sign. (LoongArch-64)", K::Metadata),
    Gpt("C919CC1F-4456-4EFF-918C-F75E94525CA5", "Linux root verity sign. (MIPS-32 LE)", K::Metadata),
    Gpt("904E58EF-5C65-4A31-9C57-6AF5FC7C5DE7", "Linux root verity sign. (MIPS-64 LE)", K::Metadata),
    Gpt("1B31B5AA-ADD9-463A-B2ED-BD467FC857E7", "Linux root verity sign. (PPC)", K::Metadata),
    Gpt("F5E2C20C-45B2-4FFA-BCE9-2A60737E1AAF", "Linux root verity sign. (PPC64)", K::Metadata),
    Gpt("D4A236E7-E873-4C07-BF1D-BF6CF7F1C3C6", "Linux root verity sign. (PPC64LE)", K::Metadata),
    Gpt("3A112A75-8729-4380-B4CF-764D79934448", "Linux root verity sign. (RISC-V-32)", K::Metadata),
    Gpt("EFE0F087-EA8D-4469-821A-4C2A96A8386A", "Linux root verity sign. (RISC-V-64)", K::Metadata),
    Gpt("3482388E-4254-435A-A241-766A065F9960", "Linux root verity sign. (S390)", K::Metadata),
    Gpt("C80187A5-73A3-491A-901A-017C3FA953E9", "Linux root verity sign. (S390X)", K::Metadata),
    Gpt("B3671439-97B0-4A53-90F7-2D5A8F3AD47B", "Linux root verity sign. (TILE-Gx)", K::Metadata),
    Gpt("974A71C0-DE41-43C3-BE5D-5C5CCD1AD2C0", "Linux /usr verity sign. (x86)", K::Metadata),
    Gpt("E7BB33FB-06CF-4E81-8273-E543B413E2E2", "Linux /usr verity sign. (x86-64)", K::Metadata),
    Gpt("5C6E1C76-076A-457A-A0FE-F3B4CD21CE6E", "Linux /usr verity sign. (Alpha)", K::Metadata),
    Gpt("94F9A9A1-9971-427A-A400-50CB297F0F35", "Linux /usr verity sign. (ARC)", K::Metadata),
    Gpt("D7FF812F-37D1-4902-A810-D76BA57B975A", "Linux /usr verity sign. (ARM)", K::Metadata),
    Gpt("C23CE4FF-44BD-4B00-B2D4-B41B3419E02A", "Linux /usr verity sign. (ARM-64)", K::Metadata),
    Gpt("8DE58BC2-2A43-460D-B14E-A76E4A17B47F", "Linux /usr verity sign. (IA-64)", K::Metadata),
    Gpt("B024F315-D330-444C-8461-44BBDE524E99", "Linux /usr verity sign. (LoongArch-64)", K::Metadata),
    Gpt("3E23CA0B-A4BC-4B4E-8087-5AB6A26AA8A9", "Linux /usr verity sign. (MIPS-32 LE)", K::Metadata),
    Gpt("F2C2C7EE-ADCC-4351-B5C6-EE9816B66E16", "Linux /usr verity sign. (MIPS-64 LE)", K::Metadata),
    Gpt("7007891D-D371-4A80-86A4-5CB875B9302E", "Linux /usr verity sign. (PPC)", K::Metadata),
    Gpt("0B888863-D7F8-4D9E-9766-239FCE4D58AF", "Linux /usr verity sign. (PPC64)", K::Metadata),
    Gpt("C8BFBD1E-268E-4521-8BBA-BF314C399557", "Linux /usr verity sign. (PPC64LE)", K::Metadata),
    Gpt("C3836A13-3137-45BA-B583-B16C50FE5EB4", "Linux /usr verity sign. (RISC-V-32)", K::Metadata),
    Gpt("D2F9000A-7A18-453F-B5CD-4D32F77A7B32", "Linux /usr verity sign. (RISC-V-64)", K::Metadata),
    Gpt("17440E4F-A8D0-467F-A46E-3912AE6EF2C5", "Linux /usr verity sign. (S390)", K::Metadata),
    Gpt("3F324816-667B-46AE-86EE-9B0C0C6C11B4", "Linux /usr verity sign. (S390X)", K::Metadata),
    Gpt("4EDE75E2-6CCC-4CC8-B9C7-70334B087510", "Linux /usr verity sign. (TILE-Gx)", K::Metadata),
    Gpt("BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot", K::Data),
    Gpt("773F91EF-66D4-49B5-BD83-D683BF40AD16", "Linux user's home", K::Data),
    Gpt("516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD data", K::Data),
    Gpt("83BD6B9D-7F41-11DC-BE0B-001560B84F0F", "FreeBSD boot", K::Metadata),
    Gpt("516E7CB5-6ECF-11D6-8FF8-00022D09712B", "FreeBSD swap", K::Swap),
    Gpt("516E7CB6-6ECF-11D6-8FF8-00022D09712B", "FreeBSD UFS", K::Data),
    Gpt("516E7CBA-6ECF-11D6-8FF8-00022D09712B", "FreeBSD ZFS", K::Data),
    Gpt("516E7CB8-6ECF-11D6-8FF8-00022D09712B", "FreeBSD Vinum", K::Metadata),
    Gpt("48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS/HFS+", K::Data),
    Gpt("7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS", K::Data),
    Gpt("55465300-0000-11AA-AA11-00306543ECAC", "Apple UFS", K::Data),
    Gpt("52414944-0000-11AA-AA11-00306543ECAC", "Apple RAID", K::Metadata),
    Gpt("52414944-5F4F-11AA-AA11-00306543ECAC", "Apple RAID offline", K::Metadata),
    Gpt("426F6F74-0000-11AA-AA11-00306543ECAC", "Apple boot", K::Metadata),
    Gpt("4C616265-6C00-11AA-AA11-00306543ECAC", "Apple label", K::Metadata),
    Gpt("5265636F-7665-11AA-AA11-00306543ECAC", "Apple TV recovery", K::Recovery),
    Gpt("53746F72-6167-11AA-AA11-00306543ECAC", "Apple Core storage", K::Metadata),
    Gpt("69646961-6700-11AA-AA11-00306543ECAC", "Apple Silicon boot", K::Metadata),
    Gpt("52637672-7900-11AA-AA11-00306543ECAC", "Apple Silicon recovery", K::Recovery),
    Gpt("6A82CB45-1DD2-11B2-99A6-080020736631", "Solaris boot", K::Metadata),
    Gpt("6A85CF4D-1DD2-11B2-99A6-080020736631", "Solaris root", K::Data),
    Gpt("6A898CC3-1DD2-11B2-99A6-080020736631", "Solaris /usr & Apple ZFS", K::Data),
    Gpt("6A87C46F-1DD2-11B2-99A6-080020736631", "Solaris swap", K::Swap),
    Gpt("6A8B642B-1DD2-11B2-99A6-080020736631", "Solaris backup", K::Metadata),
    Gpt("6A8EF2E9-1DD2-11B2-99A6-080020736631", "Solaris /var", K::Data),
    Gpt("6A90BA39-1DD2-11B2-99A6-080020736631", "Solaris /home", K::Data),
    Gpt("6A9283A5-1DD2-11B2-99A6-080020736631", "Solaris alternate sector", K::Metadata),
    Gpt("6A945A3B-1DD2-11B2-99A6-080020736631", "Solaris reserved 1", K::Metadata),
    Gpt("6A9630D1-1DD2-11B2-99A6-080020736631", "Solaris reserved 2", K::Metadata),
    Gpt("6A980767-1DD2-11B2-99A6-080020736631", "Solaris reserved 3", K::Metadata),
    Gpt("6A96237F-1DD2-11B2-99A6-080020736631", "Solaris reserved 4", K::Metadata),
    Gpt("6A8D2AC7-1DD2-11B2-99A6-080020736631", "Solaris reserved 5", K::Metadata),
    Gpt("49F48D32-B10E-11DC-B99B-0019D1879648", "NetBSD swap", K::Swap),
    Gpt("49F48D5A-B10E-11DC-B99B-0019D1879648", "NetBSD FFS", K::Data),
    Gpt("49F48D82-B10E-11DC-B99B-0019D1879648", "NetBSD LFS", K::Data),
    Gpt("2DB519C4-B10F-11DC-B99B-0019D1879648", "NetBSD concatenated", K::Metadata),
    Gpt("2DB519EC-B10F-11DC-B99B-0019D1879648", "NetBSD encrypted", K::Data),
    Gpt("49F48DAA-B10E-11DC-B99B-0019D1879648", "NetBSD RAID", K::Metadata),
    Gpt("FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel", K::Data),
    Gpt("3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS root fs", K::Data),
    Gpt("2E0A753D-9E48-43B0-8337-B15192CB1B5E", "ChromeOS reserved", K::Metadata),
    Gpt("85D5E45A-237C-11E1-B4B3-E89A8F7FC3A7", "MidnightBSD data", K::Data),
    Gpt("85D5E45E-237C-11E1-B4B3-E89A8F7FC3A7", "MidnightBSD boot", K::Metadata),
    Gpt("85D5E45B-237C-11E1-B4B3-E89A8F7FC3A7", "MidnightBSD swap", K::Swap),
    Gpt("0394EF8B-237E-11E1-B4B3-E89A8F7FC3A7", "MidnightBSD UFS", K::Data),
    Gpt("85D5E45D-237C-11E1-B4B3-E89A8F7FC3A7", "MidnightBSD ZFS", K::Data),
    Gpt("85D5E45C-237C-11E1-B4B3-E89A8F7FC3A7", "MidnightBSD Vinum", K::Metadata),
    Gpt("45B0969E-9B03-4F30-B4C6-B4B80CEFF106", "Ceph Journal", K::Metadata),
    Gpt("45B0969E-9B03-4F30-B4C6-5EC00CEFF106", "Ceph Encrypted Journal", K::Metadata),
    Gpt("4FBD7E29-9D25-41B8-AFD0-062C0CEFF05D", "Ceph OSD", K::Data),
    Gpt("4FBD7E29-9D25-41B8-AFD0-5EC00CEFF05D", "Ceph crypt OSD", K::Data),
    Gpt("89C57F98-2FE5-4DC0-89C1-F3AD0CEFF2BE", "Ceph disk in creation", K::Metadata),
    Gpt("89C57F98-2FE5-4DC0-89C1-5EC00CEFF2BE", "Ceph crypt disk in creation", K::Metadata),
    Gpt("AA31E02A-400F-11DB-9590-000C2911D1B8", "VMware VMFS", K::Data),
    Gpt("9D275380-40AD-11DB-BF97-000C2911D1B8", "VMware Diagnostic", K::Metadata),
    Gpt("381CFCCC-7288-11E0-92EE-000C2911D0B2", "VMware Virtual SAN", K::Data),
    Gpt("77719A0C-A4A0-11E3-A47E-000C29745A24", "VMware Virsto", K::Data),
    Gpt("9198EFFC-31C0-11DB-8F78-000C2911D1B8", "VMware Reserved", K::Metadata),
    Gpt("824CC7A0-36A8-11E3-890A-952519AD3F61", "OpenBSD data", K::Data),
    Gpt("CEF5A9AD-73BC-4601-89F3-CDEEEEE321A1", "QNX6 file system", K::Data),
    Gpt("C91818F9-8025-47AF-89D2-F030D7000C2C", "Plan 9 partition", K::Data),
    Gpt("5B193300-FC78-40CD-8002-E86C45580B47", "HiFive FSBL", K::Metadata),
    Gpt("2E54B353-1271-4842-806F-E436D6AF6985", "HiFive BBL", K::Metadata),
    Gpt("42465331-3BA3-10F1-802A-4861696B7521", "Haiku BFS", K::Data),
    Gpt("6828311A-BA55-42A4-BCDE-A89BB5EDECAE", "Marvell Armada 3700 Boot partition", K::Metadata),
    // Types util-linux does not name
    Gpt("CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux LUKS", K::Data),

    // MBR, in byte order
    Lettered(Mbr(0x01, "FAT12", K::Data)),
    Mbr(0x02, "XENIX root", K::Data),
    Mbr(0x03, "XENIX usr", K::Data),
    Lettered(Mbr(0x04, "FAT16 <32M", K::Data)),
    Mbr(0x05, "Extended", K::Container),
    Lettered(Mbr(kMbrFat16, "FAT16", K::Data)),
    Lettered(Mbr(kMbrNtfs, "HPFS/NTFS/exFAT", K::Data)),
    Mbr(0x08, "AIX", K::Data),
    Mbr(0x09, "AIX bootable", K::Metadata),
    Mbr(0x0A, "OS/2 Boot Manager", K::Metadata),
    Lettered(Mbr(0x0B, "W95 FAT32", K::Data)),
    Lettered(Mbr(0x0C, "W95 FAT32 (LBA)", K::Data)),
    Lettered(Mbr(0x0E, "W95 FAT16 (LBA)", K::Data)),
    Mbr(0x0F, "W95 Ext'd (LBA)", K::Container),
    Mbr(0x10, "OPUS", K::Data),
    Mbr(0x11, "Hidden FAT12", K::Hidden),
    NoShrink(Mbr(0x12, "Compaq diagnostics", K::Recovery)),
    Mbr(0x14, "Hidden FAT16 <32M", K::Hidden),
    Mbr(0x16, "Hidden FAT16", K::Hidden),
    Mbr(0x17, "Hidden HPFS/NTFS", K::Hidden),
    Mbr(0x18, "AST SmartSleep", K::Data),
    Mbr(0x1B, "Hidden W95 FAT32", K::Hidden),
    Mbr(0x1C, "Hidden W95 FAT32 (LBA)", K::Hidden),
    Mbr(0x1E, "Hidden W95 FAT16 (LBA)", K::Hidden),
    Mbr(0x24, "NEC DOS", K::Data),
    NoShrink(Mbr(0x27, "Hidden NTFS WinRE", K::Recovery)),
    Mbr(0x39, "Plan 9", K::Data),
    Mbr(0x3C, "PartitionMagic recovery", K::Recovery),
    Mbr(0x40, "Venix 80286", K::Data),
    Mbr(0x41, "PPC PReP Boot", K::Metadata),
    NotAsNewId(Mbr(0x42, "SFS", K::Metadata)),
    Mbr(0x4D, "QNX4.x", K::Data),
    Mbr(0x4E, "QNX4.x 2nd part", K::Data),
    Mbr(0x4F, "QNX4.x 3rd part", K::Data),
    Mbr(0x50, "OnTrack DM", K::Data),
    Mbr(0x51, "OnTrack DM6 Aux1", K::Metadata),
    Mbr(0x52, "CP/M", K::Data),
    Mbr(0x53, "OnTrack DM6 Aux3", K::Metadata),
    Mbr(0x54, "OnTrackDM6", K::Data),
    Mbr(0x55, "EZ-Drive", K::Data),
    Mbr(0x56, "Golden Bow", K::Data),
    Mbr(0x5C, "Priam Edisk", K::Data),
    Mbr(0x61, "SpeedStor", K::Data),
    Mbr(0x63, "GNU HURD or SysV", K::Data),
    Mbr(0x64, "Novell Netware 286", K::Data),
    Mbr(0x65, "Novell Netware 386", K::Data),
    Mbr(0x70, "DiskSecure Multi-Boot", K::Metadata),
    Mbr(0x75, "PC/IX", K::Data),
    Mbr(0x80, "Old Minix", K::Data),
    Mbr(0x81, "Minix / old Linux", K::Data),
    Mbr(0x82, "Linux swap / Solaris", K::Swap),
    Mbr(0x83, "Linux", K::Data),
    NoShrink(Mbr(0x84, "OS/2 hidden or Intel hibernation", K::Recovery)),
    Mbr(0x85, "Linux extended", K::Metadata),
    Mbr(0x86, "NTFS volume set", K::Metadata),
    Mbr(0x87, "NTFS volume set", K::Metadata),
    Mbr(0x88, "Linux plaintext", K::Metadata),
    Mbr(0x8E, "Linux LVM", K::Metadata),
    Mbr(0x93, "Amoeba", K::Data),
    Mbr(0x94, "Amoeba BBT", K::Metadata),
    Mbr(0x9F, "BSD/OS", K::Data),
    NoShrink(Mbr(0xA0, "IBM Thinkpad hibernation", K::Recovery)),
    Mbr(0xA5, "FreeBSD", K::Data),
    Mbr(0xA6, "OpenBSD", K::Data),
    Mbr(0xA7, "NeXTSTEP", K::Data),
    Mbr(0xA8, "Darwin UFS", K::Data),
    Mbr(0xA9, "NetBSD", K::Data),
    Mbr(0xAB, "Darwin boot", K::Metadata),
    Mbr(0xAF, "HFS / HFS+", K::Data),
    Mbr(0xB7, "BSDI fs", K::Data),
    Mbr(0xB8, "BSDI swap", K::Swap),
    Mbr(0xBB, "Boot Wizard hidden", K::Hidden),
    Mbr(0xBC, "Acronis FAT32 LBA", K::Data),
    Mbr(0xBE, "Solaris boot", K::Metadata),
    Mbr(0xBF, "Solaris", K::Data),
    Mbr(0xC1, "DRDOS/sec (FAT-12)", K::Data),
    Mbr(0xC4, "DRDOS/sec (FAT-16 < 32M)", K::Data),
    Mbr(0xC6, "DRDOS/sec (FAT-16)", K::Data),
    Mbr(0xC7, "Syrinx", K::Data),
    Mbr(0xDA, "Non-FS data", K::Data),
    Mbr(0xDB, "CP/M / CTOS / ...", K::Data),
    NoShrink(Mbr(0xDE, "Dell Utility", K::Recovery)),
    Mbr(0xDF, "BootIt", K::Metadata),
    Mbr(0xE1, "DOS access", K::Data),
    Mbr(0xE3, "DOS R/O", K::Data),
    Mbr(0xE4, "SpeedStor", K::Data),
    Mbr(0xEA, "Linux extended boot", K::Metadata),
    Mbr(0xEB, "BeOS fs", K::Data),
    Mbr(0xEE, "GPT", K::Metadata),
    NoShrink(Mbr(0xEF, "EFI (FAT-12/16/32)", K::EfiSystem)),
    Mbr(0xF0, "Linux/PA-RISC boot", K::Metadata),
    Mbr(0xF1, "SpeedStor", K::Data),
    Mbr(0xF2, "DOS secondary", K::Data),
    Mbr(0xF4, "SpeedStor", K::Data),
    Mbr(0xF8, "EBBR protective", K::Metadata),
    Mbr(0xFB, "VMware VMFS", K::Data),
    Mbr(0xFC, "VMware VMKCORE", K::Metadata),
    Mbr(0xFD, "Linux raid autodetect", K::Metadata),
    NoShrink(Mbr(0xFE, "LANstep", K::Recovery)),
    Mbr(0xFF, "BBT", K::Metadata),
};

} // namespace

std::span<const PartitionType> PartitionTypes() {
    return kTypes;
}

const PartitionType* FindGptType(const GUID& type) {
    for (const PartitionType& t : kTypes) {
        if (t.gpt && SameGuid(t.guid, type)) {
            return &t;
        }
    }
    return nullptr;
}

const PartitionType* FindMbrType(std::uint8_t type) {
    // Asked for every partition the inventory lists: a look-up by the byte instead of a walk.
    static constexpr auto kIndex = [] {
        std::array<std::uint16_t, 256> index{};
        index.fill(static_cast<std::uint16_t>(std::size(kTypes)));
        for (std::size_t i = 0; i < std::size(kTypes); ++i) {
            if (!kTypes[i].gpt && kTypes[i].mbr != 0) {
                index[kTypes[i].mbr] = static_cast<std::uint16_t>(i);
            }
        }
        return index;
    }();
    const std::uint16_t at = kIndex[type];
    return at < std::size(kTypes) ? &kTypes[at] : nullptr;
}

bool IsMbrContainer(std::uint8_t type) {
    const PartitionType* t = FindMbrType(type);
    return t != nullptr && t->kind == TypeKind::Container;
}

} // namespace platform
