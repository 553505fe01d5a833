// veltrane-testhost: serves the host API on loopback (or a given address) until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "legacy_host.h"
#include "test_host.h"

int main(int argc, char** argv) {
  veltrane::testhost::HostConfig config;
  std::string tls_dir;
  CLI::App app{"Local game host for the Veltrane client"};
  app.add_option("--code", config.code, "Join code players must present")->capture_default_str();
  app.add_option("--bind", config.bind, "Address to listen on")->capture_default_str();
  app.add_option("--port", config.port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--tls-dir", tls_dir, "Serve HTTPS and write the generated ca.pem, cert.pem and key.pem here");
  app.add_option("--scenario", config.scenario, "What the host plays through")->capture_default_str();
  app.add_option("--quic-port", config.quic_port, "HTTPS only: UDP port for video over QUIC; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  bool legacy = false;
  app.add_flag("--legacy", legacy, "Speak the plain-HTTP API of the legacy client instead (--code is its token)");
  // This macro returns from `main` by itself after `--help` or a bad option, so nothing below runs
  // in those cases.
  CLI11_PARSE(app, argc, argv);
  if (!tls_dir.empty()) config.tls_dir = tls_dir;

  // Signals are taken synchronously below; every server thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before either host starts: a thread created with these signals unblocked could
  // receive one, and its default action would end the process without `stop()`.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; now the write
  // fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  try {
    if (legacy) {
      // The legacy host takes just the code, address and port; the TLS, scenario and QUIC options
      // have no effect in this mode.
      veltrane::testhost::LegacyHost host({config.code, config.bind, config.port});
      host.start();
      std::cout << "http://" << host.address() << std::endl;
      int received = 0;
      sigwait(&signals, &received);
      host.stop();
      return 0;
    }
    veltrane::testhost::TestHost host(config);
    host.start();
    // `std::endl` flushes, so a program reading this output through a pipe sees the URL at once,
    // which it needs to learn the port when `--port` is 0.
    std::cout << host.url() << std::endl;
    // The second line, for HTTPS hosts: where the QUIC video listener took its port.
    if (host.quic_port() != 0) std::cout << "quic-port " << host.quic_port() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    host.stop();
  } catch (const std::exception& e) {
    // A host that cannot start, for example, ends here with exit code 1.
    std::cerr << "veltrane-testhost: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
