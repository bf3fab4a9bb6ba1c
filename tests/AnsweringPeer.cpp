/*
 * Runs a server for one connection on a thread of its own: the constructor starts serve(), which
 * records and answers tasks until the client leaves, and received() and tasks() join that thread
 * before they read what it stored.
 */
#include "AnsweringPeer.h"

namespace harness {

AnsweringPeer::AnsweringPeer(std::function<std::string(const std::string&)> answerTo)
    : answerTo_(std::move(answerTo)), thread_([this] { serve(); }) {}

AnsweringPeer::~AnsweringPeer() {
  if (thread_.joinable())
    thread_.join();
}

void AnsweringPeer::serve() {
  Connection connection = listener_.accept(kLongWait);
  if (!connection.valid())
    return;
  size_t answered = 0;
  Deadline deadline(kLongWait);
  while (!deadline.passed()) {
    // The client is lockstep: whatever has arrived is one task.
    if (!connection.readExactly(1, milliseconds(deadline.remainingMs())))
      break;
    connection.readUntilQuiet(milliseconds(20), kShortWait);
    // The connection keeps all bytes since its start, so the new task is what lies beyond
    // `answered`: after "ABC" and then "DE", substr(3) gives "DE".
    std::string task = connection.received().substr(answered);
    answered = connection.received().size();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(task);
    }
    if (task == "BYE") {
      connection.close();
      break;
    }
    connection.send(answerTo_ ? answerTo_(task) : task + " 1.00");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  received_ = connection.received();
}

std::string AnsweringPeer::received() {
  if (thread_.joinable())
    thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> AnsweringPeer::tasks() {
  // Called for its join alone; its lock is released on return, so taking the mutex again below
  // cannot deadlock.
  received();
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_;
}

}  // namespace harness
