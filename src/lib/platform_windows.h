// What Windows needs beyond platform.h: the names that the system keeps in UTF-16 and the tool
// in UTF-8, and the console handler's routine. Used by the Windows entry point and its tests only.
#pragma once

#include <string>

// UTF-16 to UTF-8, and back. Lossless for any name that Windows can hold: a surrogate without its
// partner, which no UTF-8 spells, is written as the three bytes its code would have (as WTF-8
// does), and read back as the same unit. A byte that starts no valid sequence reads as U+FFFD.
std::string utf8_from_wide(const std::wstring& wide);
std::wstring wide_from_utf8(const std::string& utf8);

// The name as the wide calls take it: the \\?\ form of its full path, which no path limit
// binds. A device name (NUL, CON) comes back as its \\.\ form, a name in \\?\ or \\.\ form and
// an empty name as they are, so that they fail or succeed as the plain name would.
std::wstring long_path(const std::string& name);

// The errno that the C runtime sets for a system error code, from the runtime's own table, so
// that a wide call fails with the number, and the text, that the narrow call would give.
int error_from_windows(unsigned long code);

// The console handler's routine: on Ctrl-C, Ctrl-Break, a closed console window, a logoff or a
// shutdown it deletes the temporary file of create_temp_beside. Returns false, so that the next
// handler ends the process as it would have without this one.
bool handle_console_event(unsigned long event);
