// The other program on the event channel, for windows_layer_test: connects to the channel on
// 127.0.0.1:<port> over Winsock, waits for <count> events and writes them, one per line, to
// <output>; exit status 0 only when all arrived in time.
//   channel_peer <port> <count> <output>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "support/ws_test_client.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: channel_peer <port> <count> <output>\n";
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto count = static_cast<std::size_t>(std::atoi(argv[2]));
  tarnwick::testing::WsTestClient client;
  if (!client.connect("127.0.0.1", port)) {
    std::cerr << "channel_peer: " << client.error() << "\n";
    return 1;
  }
  const bool all = client.wait_for_messages(count, std::chrono::seconds(30));
  std::ofstream out(argv[3], std::ios::binary);
  for (const auto& message : client.messages()) out << message << "\n";
  client.close();
  return all ? 0 : 1;
}
