/*
 * Judges from a trace of completed system calls whether one unit was placed durably: its temporary
 * flushed after its last write, renamed over the target folder's copy, and that folder flushed
 * before the source was unlinked. A first pass finds the last successful rename onto the unit's
 * target path. A second pass follows the temporary, the folder's descriptor and the unlinks around
 * that rename's index. The result carries the first rule broken, or an empty problem.
 */
#include "unit_placement.h"
#include "test_contract.h"

#include <climits>
#include <cstdlib>

namespace unit_placement
{
namespace
{

bool ends_with(const std::string& text, const std::string& tail)
{
    // The size test comes first, so the subtraction below cannot wrap when the tail is longer.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string leaf_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // A path with no slash is its own leaf.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder as the system names an open descriptor of it: links resolved.
std::string resolved(const std::string& folder)
{
    char full[PATH_MAX];
    // If realpath fails, the name is returned as given, and it then matches an fd_path only if it
    // was already absolute with its links resolved.
    return realpath(folder.c_str(), full) != nullptr ? std::string(full) : folder;
}

bool is_flush(const syscall_trace::completed_call& c)
{
    return (c.made.name == "fsync" || c.made.name == "fdatasync") && c.result == 0;
}

} // namespace

placement of(const std::vector<syscall_trace::completed_call>& calls, const std::string& unit)
{
    placement found;
    // The last rename that put the unit in place, and the temporary it came
    // from (named relative to the folder it was opened in, so by its leaf).
    long rename_at = -1;
    // Each match overwrites rename_at, so the last successful rename wins over earlier attempts.
    for (long i = 0; i < static_cast<long>(calls.size()); ++i) {
        const syscall_trace::completed_call& c = calls[i];
        if (c.made.name == "rename" && c.result == 0 && c.made.paths.size() == 2 &&
            ends_with(c.made.paths[1], std::string("/") + contract::target_folder + "/" + unit)) {
            rename_at = i;
        }
    }
    if (rename_at < 0) {
        found.problem = "never renamed into LIB";
        return found;
    }
    // Only the leaf is kept, because the source may be named relative to a folder's descriptor
    // rather than by a full path.
    const std::string temporary = leaf_of(calls[rename_at].made.paths[0]);
    const std::string& destination = calls[rename_at].made.paths[1];
    // Strips "/<unit>" from the destination: "/w/LIB/a.dcu" with unit "a.dcu" gives size 12 - 5 -
    // 1 = 6, so "/w/LIB".
    const std::string folder = resolved(destination.substr(0, destination.size() - unit.size() - 1));

    long temporary_flushed = -1; // after the last write so far
    long folder_flushed = -1;    // after the rename, before the source's unlink
    long unlinked = -1;
    for (long i = 0; i < static_cast<long>(calls.size()); ++i) {
        const syscall_trace::completed_call& c = calls[i];
        // fd_path keeps the name given at the open, so descriptors opened on the temporary still
        // match it after the rename.
        const bool on_temporary = c.made.fd >= 0 && leaf_of(c.made.fd_path) == temporary;
        if (c.made.name == "write" && c.result > 0 && on_temporary) {
            if (i > rename_at) {
                found.problem = "its temporary was written after the rename";
                return found;
            }
            // Any later write voids an earlier flush, so only a flush after the last write counts.
            temporary_flushed = -1;
        } else if (is_flush(c) && on_temporary && i < rename_at) {
            temporary_flushed = i;
        } else if (is_flush(c) && c.made.fd_path == folder && i > rename_at && unlinked < 0) {
            folder_flushed = i;
        } else if (c.made.name == "unlink" && c.result == 0 && c.made.paths.size() == 1 &&
                   (c.made.paths[0] == unit || ends_with(c.made.paths[0], "/" + unit)) &&
                   !ends_with(c.made.paths[0], std::string("/") + contract::target_folder + "/" + unit)) {
            if (i < rename_at) {
                found.problem = "its source was unlinked before the rename";
                return found;
            }
            unlinked = i;
        }
    }
    found.source_unlinked = unlinked >= 0;
    // The temporary is checked first, so only one problem is reported even when both flushes are
    // missing.
    if (temporary_flushed < 0) {
        found.problem = "its temporary was not flushed after its last write and before the rename";
    } else if (folder_flushed < 0) {
        found.problem = found.source_unlinked ? "LIB was not flushed between the rename and the unlink of the source"
                                              : "LIB was not flushed after the rename";
    }
    return found;
}

} // namespace unit_placement
