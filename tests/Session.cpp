/*
 * Plays one scripted session: a peer thread accepts the client's connection and follows the steps,
 * while the calling thread feeds the client its input and waits for it to exit. Both write to the
 * same result without a lock, which works because they set different fields and the result is read
 * after the join. The remaining functions build the standard output expected of such a session.
 */
#include "Session.h"

#include <thread>

#include "Sockets.h"

namespace harness {

SessionResult runSession(const std::string& input, const std::vector<Step>& steps,
                         const SessionOptions& options) {
  SessionResult result;
  Listener listener;
  Client client({"127.0.0.1", listener.portText()}, {}, options.streams);

  std::thread peer([&] {
    Connection connection = listener.accept();
    if (!connection.valid()) {
      result.peerError = "no connection came in";
      return;
    }
    bool open = true;
    for (const Step& step : steps) {
      // Only the length of the task is checked here; its bytes end up in `peerReceived`. An empty
      // task reads nothing, so its action follows at once.
      if (!connection.readExactly(step.task.size())) {
        result.peerError = "task did not arrive: " + step.task.substr(0, 40);
        result.peerReceived = connection.received();
        return;
      }
      switch (step.action) {
        case Step::Action::kAnswer:
          connection.send(step.answer);
          break;
        case Step::Action::kClose:
          connection.close();
          open = false;
          break;
        case Step::Action::kReset:
          connection.reset();
          open = false;
          break;
        case Step::Action::kNothing:
          break;
      }
      if (!open)
        break;
    }
    // Reached with the connection open after kAnswer, kNothing or an empty list of steps.
    if (open && !connection.readToEnd(kLongWait)) {
      result.peerError = "the client did not close the connection";
      result.peerReceived = connection.received();
      return;
    }
    result.peerReceived = connection.received();
    result.peerOk = true;
  });

  client.feed(input, true, options.chunk, options.inputDelay);
  if (options.meanwhile)
    options.meanwhile(client);
  result.client = client.finish();
  peer.join();
  return result;
}

std::string exchangeLines(std::string_view task, std::string_view reply) {
  std::string text = "Sending '";
  text += task;
  text += "'...\nWaiting for data...\n";
  text += std::to_string(reply.size());
  text += " bytes recieved:\n";
  text += reply;
  text += "\n";
  return text;
}

std::string transcript(const std::vector<Exchange>& exchanges, std::string_view ending) {
  std::string text(kConnected);
  text += kPrompt;
  // Each exchange adds its own following prompt, so two exchanges show three prompts.
  for (const Exchange& exchange : exchanges) {
    text += exchangeLines(exchange.task, exchange.reply);
    text += kPrompt;
  }
  text += ending;
  text += kClosing;
  return text;
}

}  // namespace harness
