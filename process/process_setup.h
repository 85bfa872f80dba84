#pragma once
// What every program of the salvage (the window, the command and the worker) sets up first, before it reads
// the password or starts a thread.

namespace salvage {

// Takes the character handling (LC_CTYPE) from the environment (LC_ALL, LC_CTYPE, LANG), so the database engine converts
// file names as the file system holds them: without it the engine knows only ASCII and no path with another
// character opens. An environment that names no UTF-8 locale (plain C or POSIX) gets C.UTF-8 for the
// characters, the encoding every other program on the system shows such names in.
void SetLocaleFromEnvironment();

// Gives the database engine this program embeds a lock folder of the user's own, unless the environment
// names one (FIREBIRD_LOCK): the engine's default, /tmp/firebird, is made by the first user who runs it with
// mode 0770, and every other user is then refused it. The folder is /tmp/data-salvage-firebird-<user id>
// (the temporary folder the engine itself uses, whatever TMPDIR says), made with mode 0700 and taken only
// when it is a folder owned by this user that no one else may enter. Call at start-up, before the engine is
// loaded and before any thread starts; the worker inherits it.
void UseOwnLockFolder();

// No core dump of this process: it holds the password, and the database engine it runs may crash on a damaged
// file. Also keeps other programs of the same user from reading its memory. Holds until the next exec.
void ForbidCoreDumps();

// The worker's part of a stop: SIGINT and SIGTERM sent to the whole process group (Ctrl-C in a terminal, a
// service manager's stop) are for the front end, which turns them into STOP; they are held back and dropped
// here, so the database engine in this process never takes them and shuts its connections down.
void IgnoreStopSignals();

// Bounds the process's memory (half of the machine's, at least 4 GiB): a damaged header can ask the database
// engine for a page cache of billions of pages, which would take the machine's memory until the system ends
// something. Bounded, the engine's allocation fails and the open reports an error. Call at start-up.
void LimitMemory();

}  // namespace salvage
