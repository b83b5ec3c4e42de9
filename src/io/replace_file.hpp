// Replacing a file as one step: the new contents are written to a temporary file beside the
// target, synced, and only then put in the target's place, so that a reader sees the old file or
// the new one, never a part.
//
// Where the directory can hold unnamed files (O_TMPFILE), the contents go to one; a new target
// gets its name in one step (linkat), an existing one is replaced by naming the complete file
// ".{name}.tmp-XXXXXX" beside it and renaming that over it. Elsewhere (some network file
// systems) the temporary is a named file of the same pattern from the start. Either way the one
// state a crash or a kill can leave is such a temporary. So the saver holds an advisory lock
// (flock) on its temporary from its creation to the rename, and every replacement first removes
// the target's temporaries that nobody holds locked: the next save after a crash repairs it,
// while a concurrent saver's temporary stays. flock, not a POSIX record lock: its lock belongs to
// the open file, so the threads of one process exclude each other too, and no unrelated close()
// of the same file elsewhere in the process drops it; the system releases it when the process
// dies (with every descriptor of it). A child forked meanwhile shares the descriptor, and so
// holds the temporary until it exits or calls exec (the descriptor is close-on-exec).
//
// A target that is a symbolic link is followed (the file it names is replaced, or created when
// missing); a device, pipe or socket is written to as it is (replacing it would put a regular
// file in its place); a target this process may not write is refused, as opening it for writing
// would be.
#pragma once

#include <functional>
#include <string>

namespace orvanel {

// Writes the target's new contents into `fd` (a descriptor open for writing, which the caller
// keeps); failures are thrown.
using ContentWriter = std::function<void(int fd)>;

// Puts what `write` writes in the place of `path`. Failures are Errors of kind os carrying the
// system's text (or what `write` threw); an existing target is then untouched.
void replace_file(const std::string& path, const ContentWriter& write);

}  // namespace orvanel
