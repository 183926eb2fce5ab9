// The short scripts a terminal runs to install or launch a catalogue tool:
// PowerShell for Windows (handed over base64-encoded for -EncodedCommand),
// a shell line elsewhere. Pure text; choosing and starting the terminal is
// the caller's job.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deck::toolreg {

// Standard base64 of the script's UTF-16LE form, as -EncodedCommand wants.
std::string EncodePowerShell(std::string_view script);
// A PowerShell single-quoted literal; invalid UTF-8 bytes become U+FFFD.
std::string PsQuote(std::string_view text);

std::string WindowsInstallScript(std::string_view tool_name, std::string_view install_command);
// Variables in env_names are reloaded from the user's (else the machine's)
// stored environment before the tool starts, so a connection made after the
// terminal host started is seen. Names that are not upper-case variable
// names are left out.
std::string WindowsLaunchScript(std::string_view tool_name, std::string_view exe_path,
                                const std::vector<std::string>& args, const std::vector<std::string>& env_names);

// The install command as a shell line; one holding a single quote is run
// through an encoded bash script that first prints it.
std::string PosixInstallCommand(std::string_view install_command);
// The shell line that launches a tool: "name args" when prefer_name is set
// and every word is shell-safe, else an encoded "exec 'path' 'args'...".
std::string PosixLaunchCommand(std::string_view exe_name, std::string_view exe_path, bool prefer_name,
                               const std::vector<std::string>& args);

}  // namespace deck::toolreg
