// The commands on the sound card: devices, send, listen (from the microphone) and chat. Their
// options are registered here, so that main.cpp only adds them to the tool.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "commands.h"

namespace quorvel::cli {

// Options every command on the sound card takes.
struct DeviceOptions {
  std::string device;  // both directions; --input and --output override it
  std::string input;
  std::string output;
  double rate = 0;            // 0: each device's default rate
  std::string channel = "1";  // the capture channel, or "mix"
  double volumeDb = 0;
};

struct SendOptions {
  EncodeOptions message;  // text or file, mode, repeat, close, app id (output and rate unused)
  int32_t ackInterval = 0;
  int32_t retries = 3;
  DeviceOptions devices;
};

struct ListenDeviceOptions {
  double seconds = 0;  // 0: until interrupted
  bool once = false;
  std::string reply;
  bool replying = false;
  DeviceOptions devices;
};

struct ChatOptions {
  std::string mode = "pulse";
  int32_t ackInterval = 0;
  int32_t retries = 3;
  int32_t appId = 0;
  bool answer = false;  // the first line waits until the peer has spoken
  bool frames = false;
  DeviceOptions devices;
};

struct LiveCommands {
  CLI::App* devices = nullptr;
  CLI::App* send = nullptr;
  CLI::App* chat = nullptr;
  CLI::Option* sendText = nullptr;
  CLI::Option* sendFile = nullptr;
  SendOptions sendOptions;
  ChatOptions chatOptions;
};

// Adds devices, send and chat to the tool.
void addLiveCommands(CLI::App& app, LiveCommands& c);
// Adds the device options of listen (the rest it shares with decode).
void addListenDeviceOptions(CLI::App& listen, ListenDeviceOptions& o);
// With - (raw PCM on standard input) listen has no sound card: the first of its sound card options
// (--device, --input, --output, --channel, --volume, --reply) that was given, in a message that
// says so; empty when none was.
std::string soundCardOptionOnPipe(const CLI::App& listen);
// Runs the live command that was given; -1 when none was.
int runLiveCommand(const LiveCommands& c);

int runDevices();
int runSend(const SendOptions& o);
int runListenDevice(const ReceiveOptions& r, const ListenDeviceOptions& o);
int runChat(const ChatOptions& o);

}  // namespace quorvel::cli
