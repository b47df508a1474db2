/*
 * Supplies the contract records that the simulator answers with. A symbol is looked up in a fixed
 * table; one that is not there gets a made-up listing whose contract id and price are derived from
 * a hash of its name. Either way the listing goes through the same function, which fills in the
 * hours and the values common to all records. Replacing the company texts with awkward ones is a
 * separate step applied to a finished record.
 */
#include "simgw/contract_table.hpp"

#include <array>

#include "simgw/random.hpp"

namespace ostrel::simgw {

namespace {

// The text members are views and own nothing. Those in the table point to literals, but a listing
// made up for an unknown symbol points into the caller's argument and must not outlive it.
struct Listing {
  std::string_view symbol;
  std::int64_t con_id;
  std::string_view long_name;
  std::string_view primary_exchange;
  std::string_view industry;
  std::string_view category;
  std::string_view subcategory;
  std::string_view stock_type;
  std::string_view isin;
  // Whole cents, so 18725 is a price of 187.25.
  std::int64_t price_cents;
  // The last two members have defaults, so the table's dollar listings leave them out; GLE sets
  // both.
  std::string_view currency = "USD";
  std::string_view time_zone = "US/Eastern";
};

// Well-known names with their real descriptions, and GLE for a long name outside ASCII.
constexpr std::array kListings{
    Listing{"AAPL", 265598, "APPLE INC", "NASDAQ", "Technology", "Computers", "Computers", "COMMON",
            "US0378331005", 19000},
    Listing{"MSFT", 272093, "MICROSOFT CORP", "NASDAQ", "Technology", "Software",
            "Applications Software", "COMMON", "US5949181045", 41000},
    Listing{"NVDA", 4815747, "NVIDIA CORP", "NASDAQ", "Technology", "Semiconductors",
            "Electronic Compo-Semicon", "COMMON", "US67066G1040", 12000},
    Listing{"AMZN", 3691937, "AMAZON.COM INC", "NASDAQ", "Communications", "Internet",
            "E-Commerce/Products", "COMMON", "US0231351067", 18000},
    Listing{"TSLA", 76792991, "TESLA INC", "NASDAQ", "Consumer, Cyclical", "Auto Manufacturers",
            "Auto-Cars/Light Trucks", "COMMON", "US88160R1014", 25000},
    Listing{"IBM", 8314, "INTL BUSINESS MACHINES CORP", "NYSE", "Technology", "Computers",
            "Computer Services", "COMMON", "US4592001014", 18725},
    Listing{"SPY", 756733, "SPDR S&P 500 ETF TRUST", "ARCA", "Funds", "Equity Fund",
            "Growth&Income-Large Cap", "ETF", "US78462F1030", 52000},
    Listing{"QQQ", 320227571, "INVESCO QQQ TRUST SERIES 1", "NASDAQ", "Funds", "Equity Fund",
            "Growth-Large Cap", "ETF", "US46090E1038", 44000},
    Listing{"GOOGL", 208813719, "ALPHABET INC-CL A", "NASDAQ", "Communications", "Internet",
            "Web Portals/ISP", "COMMON", "US02079K3059", 17000},
    Listing{"META", 107113386, "META PLATFORMS INC-CLASS A", "NASDAQ", "Communications", "Internet",
            "Internet Content-Entertain", "COMMON", "US30303M1027", 50000},
    Listing{"JPM", 1520593, "JPMORGAN CHASE & CO", "NYSE", "Financial", "Banks",
            "Diversified Banking Inst", "COMMON", "US46625H1005", 20000},
    Listing{"KO", 8894, "COCA-COLA CO/THE", "NYSE", "Consumer, Non-cyclical", "Beverages",
            "Beverages-Non-alcoholic", "COMMON", "US1912161007", 6000},
    Listing{"GLE", 29612193, "SOCI\xc3\x89T\xc3\x89 G\xc3\x89N\xc3\x89RALE", "SBF", "Financial",
            "Banks", "Diversified Banking Inst", "COMMON", "FR0000130809", 2500, "EUR", "MET"},
};

constexpr std::string_view kOrderTypes =
    "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,LIT,LMT,MKT,STP,TRAIL";
constexpr std::string_view kValidExchanges =
    "SMART,AMEX,NYSE,CBOE,PHLX,ISE,CHX,ARCA,ISLAND,DRCTEDGE,BEX,BATS,EDGEA,IEX";
// One entry for each of the fourteen exchanges above, matched by position, so the two lists have
// to change together.
constexpr std::string_view kMarketRules = "26,26,26,26,26,26,26,26,26,26,26,26,26,26";

// Compares exactly, so "aapl" is not found and is treated as an unknown symbol. The pointer leads
// into the static table and stays valid.
const Listing* find_listing(std::string_view symbol) {
  for (const auto& listing : kListings) {
    if (listing.symbol == symbol) return &listing;
  }
  return nullptr;
}

// Takes a constant 0 as the seed, so that the simulator's own seed has no influence on a symbol's
// contract id or price.
std::uint64_t symbol_hash(std::string_view symbol) { return mix_seed(0, symbol); }

// For the days D1 and D2 with 0930 and 1600 this gives "D1:0930-D1:1600;D2:0930-D2:1600", with the
// semicolon only between days.
std::string session(std::string_view today, std::string_view tomorrow, std::string_view open,
                    std::string_view close) {
  std::string out;
  for (const auto day : {today, tomorrow}) {
    if (!out.empty()) out += ';';
    out.append(day).append(":").append(open).append("-").append(day).append(":").append(close);
  }
  return out;
}

ContractRecord make_record(const Listing& listing, std::string_view today,
                           std::string_view tomorrow) {
  ContractRecord r;
  r.symbol = listing.symbol;
  r.currency = listing.currency;
  r.local_symbol = listing.symbol;
  // Nasdaq-listed stocks trade in the "NMS" class; others under their own symbol.
  const bool nms = listing.primary_exchange == "NASDAQ";
  r.market_name = nms ? "NMS" : std::string(listing.symbol);
  r.trading_class = r.market_name;
  r.con_id = listing.con_id;
  r.order_types = kOrderTypes;
  r.valid_exchanges = kValidExchanges;
  r.long_name = listing.long_name;
  r.primary_exchange = listing.primary_exchange;
  r.industry = listing.industry;
  r.category = listing.category;
  r.subcategory = listing.subcategory;
  r.time_zone_id = listing.time_zone;
  r.trading_hours = session(today, tomorrow, "0400", "2000");
  r.liquid_hours = session(today, tomorrow, "0930", "1600");
  // Made-up listings have no ISIN, and their records get no entry rather than an empty one.
  if (!listing.isin.empty()) r.sec_ids.emplace_back("ISIN", listing.isin);
  r.market_rule_ids = kMarketRules;
  r.stock_type = listing.stock_type;
  return r;
}

}  // namespace

// Both special symbols give an empty result, so a caller that answers them differently has to look
// at the symbol itself.
std::vector<ContractRecord> lookup_contracts(std::string_view symbol, std::string_view yyyymmdd,
                                             std::string_view next_yyyymmdd) {
  if (symbol == kNoSuchSymbol || symbol == kEmptySymbol) return {};
  if (const Listing* listing = find_listing(symbol)) {
    return {make_record(*listing, yyyymmdd, next_yyyymmdd)};
  }
  const auto h = symbol_hash(symbol);
  // Filled by position, so the order follows the members of Listing. The id lies between 100000000
  // and 899999999: a hash of 800000005 gives 100000005. The empty long name is set further down.
  Listing generic{symbol,
                  static_cast<std::int64_t>(100000000 + h % 800000000),
                  {},
                  "NYSE",
                  "Industrial",
                  "Miscellaneous Manufactur",
                  "Diversified Manufact Op",
                  "COMMON",
                  {},
                  reference_price_cents(symbol)};
  if (symbol == kMultiSymbol) {
    // Two listings of one name, as an ambiguous symbol gets.
    generic.long_name = "MULTI LISTED HOLDINGS INC";
    // The copy differs in its contract id and exchange. The exchange also changes the market name
    // and trading class, which become NMS for the second record and stay MULTI for the first.
    Listing second = generic;
    second.con_id = generic.con_id + 1;
    second.primary_exchange = "NASDAQ";
    return {make_record(generic, yyyymmdd, next_yyyymmdd),
            make_record(second, yyyymmdd, next_yyyymmdd)};
  }
  auto record = make_record(generic, yyyymmdd, next_yyyymmdd);
  // Set on the record and not on the listing: the listing holds only a view, which would be left
  // pointing at a temporary string.
  record.long_name = std::string(symbol) + " HOLDINGS INC";
  return {std::move(record)};
}

// Changes the company texts in place and leaves ids, symbol and exchanges as they are, so the
// record still answers the same request.
void apply_company_texts(ContractRecord& record, CompanyTexts texts) {
  switch (texts) {
    case CompanyTexts::Plain:
      return;
    case CompanyTexts::Control:
      record.long_name = record.symbol +
                         " HOLDINGS\nINC \x1b[31mRED\x1b[0m \xe2\x80\xae"
                         "DESREVER\xe2\x80\xac \\u000aESCAPED NEWLINE\t\x7f";
      record.industry = "Tech\rnology\x1b]0;title\x07";
      record.category = "Comp\x08uters\xe2\x80\x8f";
      return;
    case CompanyTexts::Long: {
      // 8 times 2 to the 20th is 8388608 bytes. The 15-byte piece fits 559240 times, which makes
      // 8388600, and the last 8 bytes are filled with X, so the length is exact.
      constexpr std::size_t kLongName = std::size_t{8} << 20;
      constexpr std::string_view kPiece = "VERY LONG NAME ";
      std::string name;
      name.reserve(kLongName);
      while (name.size() + kPiece.size() <= kLongName) name += kPiece;
      name.append(kLongName - name.size(), 'X');
      record.long_name = std::move(name);
      return;
    }
  }
}

// An unknown symbol gets 1000 to 29999 cents, that is 10.00 to 299.99: a hash of 29001 leaves 1
// and gives 1001.
std::int64_t reference_price_cents(std::string_view symbol) {
  if (const Listing* listing = find_listing(symbol)) return listing->price_cents;
  return 1000 + static_cast<std::int64_t>(symbol_hash(symbol) % 29000);
}

}  // namespace ostrel::simgw
