// libpellorn_utils: environment switches and whole-file reads and writes for the machine layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace pellorn::utils {

// True when the variable is set to an enabled value: "1", "true", "yes" or "on" (any case).
bool environment_variable_flag_enabled(const char* name);

// The value of the variable, or null when it is unset or empty.
const char* nonempty_environment_variable(const char* name);

// When the variable holds a number that fits the width (decimal, or hexadecimal with 0x or a
// trailing h), stores it through out and returns true; otherwise leaves out and returns false.
bool try_get_environment_variable_u8(const char* name, uint8_t* out);
bool try_get_environment_variable_u16(const char* name, uint16_t* out);

// Reads a whole text file. On failure `error` holds open_message or read_message with the path.
bool read_text_file(const std::filesystem::path& path, std::string& text, std::string& error,
                    const char* open_message, const char* read_message);

// Writes bytes to path. With `in_place` false the data goes to a new temporary file in the
// target's directory that then replaces the target, so a failed write never leaves a truncated
// file. The temporary is created exclusively (never through an existing name or a symbolic
// link) under a name nobody can predict, and is flushed to the disk before the rename. A target
// that is a symbolic link has the file it names replaced (the link stays); a target that exists
// but is not a regular file (a directory, a FIFO, a device) is refused, not replaced. An existing
// target's permission bits carry over. With `in_place` true the file is overwritten directly.
// On failure `error` holds open_message or write_message, the path and the system's reason.
bool write_binary_file(const std::string& path, std::span<const uint8_t> bytes, std::string& error,
                       const char* open_message, const char* write_message, bool in_place);

}  // namespace pellorn::utils
