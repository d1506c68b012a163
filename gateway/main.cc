// velmora-gateway: the service's protocol over CURVE-encrypted connections, for the clients whose
// public keys are listed in a directory, forwarded unchanged to the service.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "gateway/gateway.h"
#include "log/log.h"
#include "gateway/service_check.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "(version unknown)"
#endif

namespace {

constexpr int kExitStopped = 0;
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;

// How long stopping may take before the process ends regardless: the proxy can be blocked on a
// full queue to a service that is away, and nothing waits on the gateway's state.
constexpr auto kStopLimit = std::chrono::milliseconds(700);

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Gives clients that hold a listed CURVE key the velmora service's protocol, encrypted,\n"
      "and forwards each of their requests unchanged to the service.",
      "velmora-gateway");
  app.set_version_flag("--version", std::string("velmora-gateway ") + VELMORA_VERSION);
  using velmora::gateway::kServiceCheckInterval;
  using velmora::gateway::kServiceReplyLimit;
  using velmora::gateway::kServiceRetryInterval;
  app.footer(
      "It logs to standard error, a line at a time, with the local time in front unless standard\n"
      "error is the journal: its start, each handshake admitted or refused (the peer's address,\n"
      "the key and the file of the clients directory that lists it), each change of that\n"
      "directory, and whether the service answers. That is checked with an init of the\n"
      "gateway's own at start and every " +
      std::to_string(kServiceCheckInterval.count()) + " s (every " +
      std::to_string(kServiceRetryInterval.count()) + " s while it does not answer),\n" +
      "each waiting up to " + std::to_string(kServiceReplyLimit.count()) +
      " s for the reply: a line when it does not answer, and one when it\n"
      "answers again.");
  velmora::gateway::Settings settings{
      .listen = "tcp://*:3001", .service = "tcp://127.0.0.1:3000", .key_file = {}, .clients = {}};
  app.add_option("--listen", settings.listen, "where clients connect, a ZeroMQ endpoint")
      ->type_name("ENDPOINT")
      ->capture_default_str();
  app.add_option("--service", settings.service, "where the service listens")
      ->type_name("ENDPOINT")
      ->capture_default_str();
  app.add_option("--key", settings.key_file,
                 "the gateway's secret certificate (a zcert NAME_secret file, mode 0600 or 0400)")
      ->type_name("FILE")
      ->required();
  app.add_option("--clients", settings.clients,
                 "the directory of the public certificates of the clients let in")
      ->type_name("DIR")
      ->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    velmora::writeLine("velmora-gateway: " + oneLine(error.what()) +
                                "; see velmora-gateway --help");
    return kExitUsage;
  }

  // A log line to a reader that has gone (`velmora-gateway 2>&1 | head`) is lost, and must not end
  // the gateway.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto gateway = velmora::gateway::Gateway::start(settings);
  if (!gateway) {
    velmora::logLine("velmora-gateway: " + gateway.failure().reason);
    return kExitCannotStart;
  }

  int signal_number = 0;
  while (sigwait(&stop, &signal_number) != 0) {
  }
  std::thread([] {
    std::this_thread::sleep_for(kStopLimit);
    _exit(kExitStopped);
  }).detach();
  gateway->reset();
  return kExitStopped;
}
