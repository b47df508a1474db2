#pragma once

// Server versions at which the layouts of the messages we use change. Every encoder and decoder
// gates its optional fields on these against the version negotiated in the handshake.
namespace ostrel::ibkr::wire {

// The range announced in the hello. 193 is the top of the plain-text protocol we have verified;
// from 201 on message ids become binary and bodies protobuf, which we do not speak.
inline constexpr int kClientMinVersion = 100;
inline constexpr int kClientMaxVersion = 193;

namespace min_server_ver {
inline constexpr int kMultiplier = 15;
inline constexpr int kIncludeExpired = 31;
inline constexpr int kContractConId = 37;
inline constexpr int kContractDataChain = 40;
inline constexpr int kSecIdType = 45;
inline constexpr int kTradingClass = 68;
inline constexpr int kLinking = 70;
inline constexpr int kOptionalCapabilities = 72;
inline constexpr int kPrimaryExch = 75;
inline constexpr int kMdSizeMultiplier = 110;
inline constexpr int kAggGroup = 121;
inline constexpr int kUnderlyingInfo = 122;
inline constexpr int kMarketRules = 126;
inline constexpr int kRealExpirationDate = 134;
inline constexpr int kTickByTick = 137;
inline constexpr int kTickByTickIgnoreSize = 140;
inline constexpr int kSmartDepth = 146;
inline constexpr int kMktDepthPrimExchange = 149;
inline constexpr int kStockType = 152;
inline constexpr int kEncodeMsgAscii7 = 153;
inline constexpr int kMarketDataInShares = 159;
inline constexpr int kFractionalSizeSupport = 163;
inline constexpr int kSizeRules = 164;
inline constexpr int kAdvancedOrderReject = 166;
inline constexpr int kBondIssuerId = 176;
inline constexpr int kFundDataFields = 179;
inline constexpr int kLastTradeDate = 182;
inline constexpr int kIneligibilityReasons = 186;
inline constexpr int kErrorTime = 194;
inline constexpr int kProtobuf = 201;
}  // namespace min_server_ver

}  // namespace ostrel::ibkr::wire
