/*
 * Plays typed lines into the client over its pseudo-terminal, one per prompt, and returns what the
 * peer received together with the client's outcome. The prompt number rises by one with each line,
 * so each wait is for a prompt not yet answered.
 */
#include "TypedSession.h"

#include <gtest/gtest.h>

#include "AnsweringPeer.h"

namespace harness {

std::string keys(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts)
    text += part;
  return text;
}

void typeAtPrompt(TerminalClient& client, size_t count, std::string_view keys) {
  ASSERT_TRUE(client.waitForScreen("\nEnter stock ID: ", count)) << client.screen();
  ASSERT_TRUE(client.waitForEditing());
  client.type(keys);
}

TypedSession typeSession(const std::vector<std::string>& lines,
                         const std::vector<std::string>& environment) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, environment);
  size_t prompts = 0;
  for (const std::string& keys : lines)
    typeAtPrompt(client, ++prompts, keys);
  // Ctrl-D needs a prompt of its own: after two lines it waits for the third. A closing "stop\r"
  // gets none.
  if (lines.empty() || lines.back() != "stop\r")
    typeAtPrompt(client, ++prompts, std::string(1, control('D')));
  TypedSession session;
  session.outcome = client.finish();
  session.tasks = peer.tasks();
  return session;
}

void expectNoEscape(const std::vector<std::string>& tasks) {
  for (const std::string& task : tasks)
    EXPECT_EQ(task.find('\x1b'), std::string::npos) << "an escape byte reached the peer: " << task;
}

}  // namespace harness
