#pragma once
// Standard functions for the application's own TCP servers and clients and
// its UDP datagrams. Every socket they make is an entry of the resource
// table, so a socket value from the application is tested before use and a
// stop closes what the application left open. Nothing waits for the network:
// a connection is started in one cycle and tested in later ones, receives
// take what has arrived, and only numeric addresses are accepted. A TCP send
// or receive error, a peer's reset or close included, closes the socket and
// shows in the result; nothing is posted.
#include <cstdint>

#include "vm/std_function_table.h"

namespace velmora {

uint8_t StdUdpSendBytes(Vmdb* vmdb, const uint16_t* operands);      // 14
uint8_t StdUdpReceiveBytes(Vmdb* vmdb, const uint16_t* operands);   // 15
uint8_t StdTcpListen(Vmdb* vmdb, const uint16_t* operands);         // 148
uint8_t StdAcceptTcp(Vmdb* vmdb, const uint16_t* operands);         // 149
uint8_t StdSocketClose(Vmdb* vmdb, const uint16_t* operands);       // 150
uint8_t StdTcpSendString(Vmdb* vmdb, const uint16_t* operands);     // 151
uint8_t StdTcpReceiveString(Vmdb* vmdb, const uint16_t* operands);  // 152
uint8_t StdTcpConnect(Vmdb* vmdb, const uint16_t* operands);        // 153
uint8_t StdTcpIsConnected(Vmdb* vmdb, const uint16_t* operands);    // 154
uint8_t StdSocketIsValid(Vmdb* vmdb, const uint16_t* operands);     // 155
uint8_t StdUdpOpen(Vmdb* vmdb, const uint16_t* operands);           // 183
uint8_t StdUdpAddress(Vmdb* vmdb, const uint16_t* operands);        // 184
uint8_t StdUdpSendString(Vmdb* vmdb, const uint16_t* operands);     // 185
uint8_t StdUdpReceiveString(Vmdb* vmdb, const uint16_t* operands);  // 186
uint8_t StdTcpSendBytes(Vmdb* vmdb, const uint16_t* operands);      // 214
uint8_t StdTcpReceiveBytes(Vmdb* vmdb, const uint16_t* operands);   // 215

inline constexpr StdFunctionRow kStdSocketFunctions[] = {
    {14, StdUdpSendBytes},      {15, StdUdpReceiveBytes}, {148, StdTcpListen},       {149, StdAcceptTcp},
    {150, StdSocketClose},      {151, StdTcpSendString},  {152, StdTcpReceiveString}, {153, StdTcpConnect},
    {154, StdTcpIsConnected},   {155, StdSocketIsValid},  {183, StdUdpOpen},         {184, StdUdpAddress},
    {185, StdUdpSendString},    {186, StdUdpReceiveString}, {214, StdTcpSendBytes},  {215, StdTcpReceiveBytes},
};

}  // namespace velmora
