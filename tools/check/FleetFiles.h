// The files drumlin-check --summary reads, as a fleet's results are kept: files named on the
// command line, folders of them (a share every PC copied its document to, sorted into folders by
// site or day), and lists of names on standard input (find's output, a file list of the
// deployment system), in numbers no command line takes.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace checker {

// The longest name read from standard input; a longer one is no file's name on either system.
inline constexpr std::size_t kMostNameBytes = 4096;

struct FleetVisitor {
    // A file to read as a document: named on the command line or on standard input (whatever its
    // name and type: reading it refuses what is no regular file), or met in a folder (its name ends
    // in .json, in any case).
    std::function<void(const std::string& path)> file;
    // A name that is not read, and why: a symbolic link met in a folder (not followed), a folder
    // that cannot be read, a name on standard input that is too long or holds a NUL.
    std::function<void(const std::string& path, const std::string& why)> skip;
};

// Each operand in turn: "-" reads names from in (one a line, a carriage return before the line feed
// taken off, empty lines passed over; with nulls, each name ended by a NUL byte instead, as find
// -print0 writes them), each then taken as an operand is; a folder is walked through, its
// subfolders too, without following symbolic links, each folder closed before the next is opened;
// anything else is a file. Only names and the folders still to walk are kept, never a document.
void VisitFleet(const std::vector<std::string>& operands, bool nulls, std::istream& in,
                const FleetVisitor& visit);

} // namespace checker
