/*
 * Builds the administration listener's three answers from service figures and a page of the
 * display table: a figures JSON document, a displays-page JSON document and one HTML page. RowJson
 * is shared by the displays JSON and the server-drawn HTML rows, so both show the same id, address
 * text, age and purge countdown. All JSON text goes through Dump, and Escaped reuses Dump so HTML
 * text gets the same byte replacement before entity escaping. Html draws the first page itself,
 * then embeds a JSON state block and the inline script. The script refreshes, pages, sorts and
 * filters by fetching displays.json and status.json, and its duration function mirrors Duration so
 * cells drawn by either side read alike.
 */
#include "StatusPage.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace quorvel::halvoren::server {
namespace {

using nlohmann::json;

std::string Dump(const json& document) {
  // Display names are whatever bytes their hosts sent: bytes that are not UTF-8 are replaced.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Ipv4Text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// These strings match the header data-column attributes and the sort keys the script sends back.
// Any enumerator not listed falls back to "id", so the script's starting sort always names a
// header.
std::string_view ColumnName(DisplayPage::Column column) {
  switch (column) {
    case DisplayPage::Column::PrimaryName: return "primaryName";
    case DisplayPage::Column::SecondaryName: return "secondaryName";
    case DisplayPage::Column::Address: return "address";
    case DisplayPage::Column::Port: return "port";
    case DisplayPage::Column::Tag: return "tag";
    case DisplayPage::Column::LastUpdate: return "lastUpdate";
    default: return "id";
  }
}

// Builds one row object; "extension" and the raw "lastUpdate" appear only in the JSON, not in the
// HTML table.
json RowJson(const DisplayPage::Row& row, uint64_t nowMs, uint64_t maxAgeMs) {
  const DisplayTable::Record& display = row.record;
  // Clamped at zero when the record's update time is later than nowMs, so the unsigned subtraction
  // cannot wrap to a huge age.
  const uint64_t age = nowMs > display.lastUpdateTime ? nowMs - display.lastUpdateTime : 0;
  // purgeInMs is the time left before the age reaches maxAgeMs: with maxAgeMs 60000 and age 45000
  // it is 15000, and at age 70000 it is 0.
  return json{{"id", row.id.ToString()},
              {"primaryName", display.primaryName},
              {"secondaryName", display.secondaryName},
              {"address", Ipv4Text(display.address)},
              {"port", display.port},
              {"tag", display.tag},
              {"extension", display.extension},
              {"lastUpdate", display.lastUpdateTime},
              {"ageMs", age},
              {"purgeInMs", age < maxAgeMs ? maxAgeMs - age : 0}};
}

// Dumping and parsing back yields the string with invalid bytes replaced; the loop then turns the
// five characters that matter in element text and in single- or double-quoted attribute values,
// such as the filter's value, into entities.
std::string Escaped(std::string_view text) {
  // Through JSON first, so that bytes that are not UTF-8 are replaced as in the JSON answers.
  const std::string utf8 = json::parse(Dump(json(std::string(text)))).get<std::string>();
  std::string escaped;
  // Only a lower bound; the string grows further when entities are added.
  escaped.reserve(utf8.size());
  for (const char c : utf8) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Truncates to whole seconds and shows the two largest units, dropping smaller ones without
// rounding. For example, 3725000 ms is 3725 s and gives "1 h 2 min", and 59999 ms gives "59 s".
std::string Duration(uint64_t ms) {
  uint64_t seconds = ms / 1000;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
  if (seconds < 86400) return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
  return std::to_string(seconds / 86400) + " d " + std::to_string(seconds / 3600 % 24) + " h";
}

// The classes defined here (ok, bad, sorted, desc, num, id, muted) are the ones Html and the
// script assign.
constexpr char kHead[] = R"HTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vantrose Directory Service</title>
<style>
body{font-family:system-ui,sans-serif;margin:1.5em;color:#1d232a;background:#f6f7f9}
h1{font-size:1.4em;margin:0 0 .3em}
.health{display:inline-block;padding:.15em .6em;border-radius:.8em;font-weight:600;color:#fff}
.ok{background:#2e7d32}.bad{background:#c62828}
dl{display:grid;grid-template-columns:repeat(auto-fill,minmax(15em,1fr));gap:.3em 1.5em;margin:1em 0}
dl div{background:#fff;border:1px solid #dde1e6;border-radius:.4em;padding:.4em .7em}
dt{font-size:.8em;color:#5b6570}dd{margin:0;font-size:1.1em;font-variant-numeric:tabular-nums}
.bar{display:flex;gap:.6em;align-items:center;margin:.8em 0}
input{padding:.35em .5em;min-width:30em;border:1px solid #b8c0c8;border-radius:.3em}
button{padding:.3em .8em}
table{border-collapse:collapse;width:100%;background:#fff;font-size:.92em}
th,td{padding:.3em .6em;border-bottom:1px solid #e5e8eb;text-align:left;white-space:nowrap}
th{background:#eef1f4;cursor:pointer;user-select:none}
th.sorted::after{content:" \25B2"}th.sorted.desc::after{content:" \25BC"}
td.num{text-align:right;font-variant-numeric:tabular-nums}
.id{font-family:ui-monospace,monospace;font-size:.9em}
.muted{color:#5b6570}
</style></head><body>
)HTML";

// Runs at once and reads its state from the #query element, so it has to come after that element
// and after every element it looks up by id. Each refresh takes a number from the pending counter
// and draws only if no later refresh has started, so a slow older answer never overwrites a newer
// one. Filter typing waits 250 ms before fetching. Clicking the sorted column flips the order,
// while any other column sorts ascending. Filtering and sorting go back to offset 0. Cells are
// filled through textContent, so host text is not read as markup.
constexpr char kScript[] = R"JS(<script>
"use strict";
const columns=["id","primaryName","secondaryName","address","port","tag","lastUpdate","purge"];
const state=JSON.parse(document.getElementById("query").textContent);
function duration(ms){let s=Math.floor(ms/1000);if(s<60)return s+" s";if(s<3600)return Math.floor(s/60)+" min "+s%60+" s";
if(s<86400)return Math.floor(s/3600)+" h "+Math.floor(s/60)%60+" min";return Math.floor(s/86400)+" d "+Math.floor(s/3600)%24+" h";}
function cell(text,cls){const td=document.createElement("td");td.textContent=text;if(cls)td.className=cls;return td;}
function showRows(page){
  const body=document.getElementById("rows");body.replaceChildren();
  for(const d of page.displays){const tr=document.createElement("tr");
    tr.append(cell(d.id,"id"),cell(d.primaryName),cell(d.secondaryName),cell(d.address),cell(d.port,"num"),
      cell(d.tag,"num"),cell(duration(d.ageMs)+" ago","num"),cell(duration(d.purgeInMs),"num"));body.append(tr);}
  const last=Math.min(page.offset+page.displays.length,page.matched);
  document.getElementById("range").textContent=(page.matched?page.offset+1:0)+"\u2013"+last+" of "+page.matched+
    (state.q?" matching \u201C"+state.q+"\u201D ("+page.total+" in all)":"");
  document.getElementById("prev").disabled=page.offset<=0;
  document.getElementById("next").disabled=last>=page.matched;
  for(const th of document.querySelectorAll("th[data-column]")){
    th.classList.toggle("sorted",th.dataset.column===state.sort);th.classList.toggle("desc",state.order==="desc");}
}
function showFigures(s){
  for(const [key,value] of Object.entries({health:s.health,uptime:duration(s.uptimeSeconds*1000),displays:s.displays,
    requestConnections:s.connections.requests,callbackConnections:s.connections.callbacks,pairings:s.pairings,
    updates:s.sinceLastStatistics.updates,enumerations:s.sinceLastStatistics.enumerations,
    purged:s.sinceLastStatistics.purged,pending:s.callbacks.pending,threads:s.process.threads,
    descriptors:s.process.openDescriptors,resident:(s.process.residentBytes/1048576).toFixed(1)+" MiB",
    cpu:s.process.cpuSeconds.toFixed(1)+" s"})){const e=document.getElementById(key);if(e)e.textContent=value;}
  const badge=document.getElementById("badge");badge.textContent=s.healthy?"healthy":"not serving";
  badge.className="health "+(s.healthy?"ok":"bad");
}
function query(){return new URLSearchParams({offset:state.offset,limit:state.limit,q:state.q,sort:state.sort,order:state.order});}
let pending=0;
async function refresh(){
  const mine=++pending;
  try{const [page,status]=await Promise.all([fetch("displays.json?"+query()).then(r=>r.json()),fetch("status.json").then(r=>r.json())]);
    if(mine!==pending)return;showRows(page);showFigures(status);
    history.replaceState(null,"","?"+query());document.getElementById("error").textContent="";}
  catch(e){document.getElementById("error").textContent="The service does not answer: "+e;}
}
let typing;
document.getElementById("filter").addEventListener("input",e=>{clearTimeout(typing);
  typing=setTimeout(()=>{state.q=e.target.value;state.offset=0;refresh();},250);});
for(const th of document.querySelectorAll("th[data-column]"))th.addEventListener("click",()=>{
  if(state.sort===th.dataset.column)state.order=state.order==="asc"?"desc":"asc";else{state.sort=th.dataset.column;state.order="asc";}
  state.offset=0;refresh();});
document.getElementById("prev").addEventListener("click",()=>{state.offset=Math.max(0,state.offset-state.limit);refresh();});
document.getElementById("next").addEventListener("click",()=>{state.offset+=state.limit;refresh();});
setInterval(refresh,state.refreshMs);
refresh();
</script>
)JS";

}  // namespace

// Each method index from 0 to kMethods - 1 gets an ok and a failed count under its name.
std::string StatusPage::StatusJson(const ServiceFigures& figures) {
  json calls = json::object();
  // Used when figures.counters is null, so the document keeps the same keys whatever counters are
  // present.
  static const DirectoryCounters kNone;
  const DirectoryCounters& counters = figures.counters ? *figures.counters : kNone;
  for (size_t method = 0; method < DirectoryCounters::kMethods; ++method) {
    const auto m = DirectoryCounters::Method(method);
    calls[std::string(DirectoryCounters::NameOf(m))] = {
        {"ok", counters.Calls(m, DirectoryCounters::Outcome::Ok)},
        {"failed", counters.Calls(m, DirectoryCounters::Outcome::Failed)}};
  }
  // The script's showFigures reads healthy, health, uptimeSeconds, displays, connections,
  // pairings, sinceLastStatistics, callbacks.pending and process. Renaming any of these keys needs
  // the same change in kScript.
  const json document{
      {"version", figures.version},
      {"healthy", figures.healthy},
      {"health", figures.healthReason},
      {"uptimeSeconds", figures.uptimeSeconds},
      {"ports", {{"requests", figures.requests.port}, {"callbacks", figures.callbacks.port}}},
      {"admin", figures.adminAddress},
      {"displays", figures.displays},
      {"connections",
       {{"requests", figures.requests.connections}, {"callbacks", figures.callbacks.connections}}},
      {"pairings", figures.pairings},
      {"callbacks", {{"connections", figures.callbackConnections}, {"pending", figures.callbackPending}}},
      {"sinceLastStatistics",
       {{"updates", figures.updatesSinceLine},
        {"enumerations", figures.enumerationsSinceLine},
        {"purged", figures.purgedSinceLine}}},
      {"calls", calls},
      {"unservedRequests", figures.requestsWithoutStub},
      {"enumerations",
       {{"started", counters.EnumerationsStarted()},
        {"completed", counters.EnumerationsCompleted()},
        {"abandoned", counters.EnumerationsAbandoned()}}},
      {"purged", counters.DisplaysPurged()},
      {"process",
       {{"cpuSeconds", figures.cpuSeconds},
        {"threads", figures.threads},
        {"openDescriptors", figures.openDescriptors},
        {"residentBytes", figures.residentBytes}}}};
  return Dump(document);
}

// total and matched come from the page, while offset and limit are echoed from the query. The
// script uses them to write the range text and to enable or disable the previous and next buttons.
std::string StatusPage::DisplaysJson(const DisplayPage& page, const DisplayPage::Query& query,
                                     uint64_t nowMs, uint64_t maxAgeMs) {
  json rows = json::array();
  for (const DisplayPage::Row& row : page.rows()) rows.push_back(RowJson(row, nowMs, maxAgeMs));
  return Dump(json{{"total", page.total()},
                   {"matched", page.matched()},
                   {"offset", query.offset},
                   {"limit", query.limit},
                   {"now", nowMs},
                   {"maxAgeMs", maxAgeMs},
                   {"displays", std::move(rows)}});
}

// Assembles in a fixed order: head, title badge, figures, filter bar, table header, first page of
// rows, state block, then the script.
std::string StatusPage::Html(const ServiceFigures& figures, const DisplayPage& page,
                             const DisplayPage::Query& query, uint64_t nowMs, uint64_t maxAgeMs) {
  std::string html = kHead;
  // The id must equal a key in showFigures' object for the script to update the figure. Only the
  // value is escaped, since the labels are literals.
  const auto figure = [&](const char* id, const char* label, const std::string& value) {
    html += "<div><dt>" + std::string(label) + "</dt><dd id=\"" + id + "\">" + Escaped(value) +
            "</dd></div>";
  };
  // Each literal closes the class attribute and supplies the text, matching what showFigures later
  // writes into the badge.
  html += "<h1>Vantrose Directory Service <span id=\"badge\" class=\"health " +
          std::string(figures.healthy ? "ok\">healthy" : "bad\">not serving") + "</span></h1>\n";
  html += "<div class=\"muted\">version " + Escaped(figures.version) + " &middot; ports " +
          std::to_string(figures.requests.port) + " (requests), " +
          std::to_string(figures.callbacks.port) + " (callbacks) &middot; admin " +
          Escaped(figures.adminAddress) + "</div>\n<dl>";
  figure("health", "health", figures.healthReason);
  // Converted to milliseconds for Duration, which then drops any sub-second part.
  figure("uptime", "up for", Duration(static_cast<uint64_t>(figures.uptimeSeconds * 1000)));
  figure("displays", "displays", std::to_string(figures.displays));
  figure("requestConnections", "request connections", std::to_string(figures.requests.connections));
  figure("callbackConnections", "callback connections", std::to_string(figures.callbacks.connections));
  figure("pairings", "paired clients", std::to_string(figures.pairings));
  figure("updates", "updates since the last statistics line", std::to_string(figures.updatesSinceLine));
  figure("enumerations", "enumerations since the last statistics line",
         std::to_string(figures.enumerationsSinceLine));
  figure("purged", "purged since the last statistics line", std::to_string(figures.purgedSinceLine));
  figure("pending", "callbacks pending", std::to_string(figures.callbackPending));
  figure("threads", "threads", std::to_string(figures.threads));
  figure("descriptors", "open descriptors", std::to_string(figures.openDescriptors));
  // Integer division floors, so 1.9 MiB shows as 1 MiB here until the script's first refresh shows
  // one decimal.
  figure("resident", "resident memory",
         std::to_string(figures.residentBytes / 1048576) + " MiB");
  // Truncated to whole seconds here, while the script shows one decimal.
  figure("cpu", "processor time", std::to_string(static_cast<int64_t>(figures.cpuSeconds)) + " s");
  // The range and error spans start empty and are filled by the script.
  html += "</dl>\n<div class=\"bar\"><input id=\"filter\" type=\"search\" placeholder=\"Filter by id, "
          "name, address, port or tag\" value=\"" + Escaped(query.filter) + "\">"
          "<button id=\"prev\">&larr;</button><button id=\"next\">&rarr;</button>"
          "<span id=\"range\" class=\"muted\"></span><span id=\"error\" class=\"bad\"></span></div>\n";
  html += "<table><thead><tr>";
  // The purge column has an empty name and so gets no data-column attribute. It cannot be clicked
  // to sort and never gets the sorted marker.
  for (const auto& [column, label] : {std::pair{"id", "id"}, {"primaryName", "primary name"},
                                      {"secondaryName", "secondary name"}, {"address", "address"},
                                      {"port", "port"}, {"tag", "tag"},
                                      {"lastUpdate", "last update"}, {"", "purged in"}}) {
    // *column is false only for the empty name.
    html += *column ? "<th data-column=\"" + std::string(column) + "\">" : std::string("<th>");
    html += std::string(label) + "</th>";
  }
  html += "</tr></thead><tbody id=\"rows\">\n";
  // Id, address and both durations are taken from RowJson, so these cells match what displays.json
  // later gives the script.
  for (const DisplayPage::Row& row : page.rows()) {
    const json r = RowJson(row, nowMs, maxAgeMs);
    html += "<tr><td class=\"id\">" + r["id"].get<std::string>() + "</td><td>" +
            Escaped(row.record.primaryName) + "</td><td>" + Escaped(row.record.secondaryName) +
            "</td><td>" + r["address"].get<std::string>() + "</td><td class=\"num\">" +
            std::to_string(row.record.port) + "</td><td class=\"num\">" +
            std::to_string(row.record.tag) + "</td><td class=\"num\">" +
            Duration(r["ageMs"].get<uint64_t>()) + " ago</td><td class=\"num\">" +
            Duration(r["purgeInMs"].get<uint64_t>()) + "</td></tr>\n";
  }
  html += "</tbody></table>\n";
  // The script's starting state; '<' is escaped so that no text can end the element early.
  std::string state = Dump(json{{"offset", query.offset},
                                {"limit", query.limit},
                                {"q", query.filter},
                                {"sort", ColumnName(query.column)},
                                {"order", query.descending ? "desc" : "asc"},
                                {"refreshMs", kRefreshMs}});
  for (size_t at = 0; (at = state.find('<', at)) != std::string::npos;) state.replace(at, 1, "\\u003c");
  // The application/json type keeps the browser from running the block; the script only reads its
  // textContent.
  html += "<script type=\"application/json\" id=\"query\">" + state + "</script>\n";
  html += kScript;
  html += "</body></html>\n";
  return html;
}

}  // namespace quorvel::halvoren::server
