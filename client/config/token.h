#pragma once
// The node token's file beside the executable, and the console prompt that fills it.

#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/base/error.h"

namespace nodeclient {

inline constexpr std::string_view kTokenPrompt = "请输入AI Token: ";

// "token.txt" in the directory of the running executable, or the bare name when that is unknown.
std::string tokenFilePath();

// The file's content, trimmed.
Result<std::string> readTokenFile(const std::string& path);

// Writes the trimmed token as the whole file (created 0600, or truncated with its bits kept); writes
// nothing for a blank token.
Result<void> writeTokenFile(const std::string& path, std::string_view token);

// Reads a token file named by the configuration (-token-file, node.tokenFile): a regular file of at most
// 64 KiB that neither group nor others may read, since the token lets anyone act as the node. Gives the
// content trimmed; refuses an empty one. Errors name the path ("token file /x is readable by group or
// others (mode 0644); chmod 600 /x").
Result<std::string> readPrivateTokenFile(const std::string& path);

// Where the token step found the token.
enum class TokenSource { Given, TokenFile, Console };

// Standard input and output for the prompt, as file descriptors so tests can hand in pipes.
struct Console {
  int in = 0;
  int out = 1;
};

// The startup token step: with a blank configured token and an empty "token" option, the token file is
// read; failing that the console is asked until it gives a non-blank line, which is saved (and the path
// it went to logged). When the console's input is a terminal, what is typed is not shown: its echo is
// off while the line is read and back on afterwards, also when the read fails or the process is
// interrupted meanwhile, and a line feed then ends the prompt's line. A console read failure (end of
// input included, text "EOF") is returned as the error; a failed save is logged. Gives where the token
// came from: Given when the configuration or the option already had it (or the option was not empty).
Result<TokenSource> resolveToken(Config& cfg, std::string_view tokenOption, const std::string& tokenPath,
                          Console console = {});

}  // namespace nodeclient
