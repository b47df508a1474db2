#pragma once

// Message ids of both directions and the error codes both sides name: one list for the client's
// codec and the simulator that speaks the gateway's side.
namespace ostrel::ibkr::wire {

// Sent by the gateway.
namespace msg_id {
inline constexpr int kErrorMessage = 4;
inline constexpr int kNextValidId = 9;
inline constexpr int kContractData = 10;
inline constexpr int kMktDepth = 12;
inline constexpr int kMktDepthL2 = 13;
inline constexpr int kManagedAccounts = 15;
inline constexpr int kContractDataEnd = 52;
inline constexpr int kTickByTick = 99;
}  // namespace msg_id

// Sent by the client.
namespace request_id {
inline constexpr int kReqContractData = 9;
inline constexpr int kReqMktDepth = 10;
inline constexpr int kCancelMktDepth = 11;
inline constexpr int kStartApi = 71;
inline constexpr int kReqTickByTickData = 97;
inline constexpr int kCancelTickByTickData = 98;
}  // namespace request_id

// The gateway dropped its depth book; the rows that follow build a new one.
inline constexpr int kDepthResetCode = 317;

}  // namespace ostrel::ibkr::wire
