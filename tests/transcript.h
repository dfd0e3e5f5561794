// The default build's console transcript, piece by piece, and the clock the
// tests script, for the tests that run the whole tool over the fake.
#pragma once

#include <cstdint>
#include <string>

inline const std::string kOpening =
    "Using Winsock to setup socket...Succesful!\n"
    "Creating socket...Sockets created.\n";
inline const std::string kEndpoints =
    "Binding sockets to their addresses and ports:\n"
    "\tCreating a socket with the address of 0.0.0.0:67\n"
    "\tCreating a socket with the address of 10.1.1.100:67\n"
    "\tCreating a socket with the address of 255.255.255.255:68\n"
    "\tCreating a socket with the address of 10.1.1.101:123\n"
    "\tCreating a socket with the address of 10.1.1.100:0\n";
inline const std::string kBound =
    "Starting to bind...Bind done\n"
    "Listening on computer port 67 for Agilent broadcast.\n";
inline const std::string kListening = kOpening + kEndpoints + kBound;
inline const std::string kRejected = "We are looking for a packet from 0.0.0.0, so this message was rejected\n";
inline const std::string kReplying = "\tParsing\nSending a reply to Agilent BootP\n";
inline const std::string kDone = "-----DONE!-----";

inline std::string received(const std::string& from, int port) {
    return "Waiting for data...Received packet from " + from + " from their port " + std::to_string(port) + "\n";
}

inline const std::string kInstrumentArrives = received("0.0.0.0", 68);

inline const std::string kAccepted = kListening + kInstrumentArrives;
inline const std::string kReplySent = kAccepted + kReplying;

// The wall clock when a run starts, on a whole second; its time messages
// then carry these.
inline constexpr std::int64_t kWallAtStartUs = 1700000000LL * 1000000;
inline constexpr std::int64_t kClock[] = {1700000001, 1700000003, 1700000006};
