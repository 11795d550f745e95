/*
 * Builds the status page as a single HTML document with its style and script inside. The template
 * holds two placeholders, which Render fills with a language tag and a JSON table of translated
 * texts. In the browser the script opens an EventSource on api/events, draws the page from the
 * "snapshot" event and applies the smaller events to the same status object; every ten seconds it
 * also asks api/status for uptime and memory. Event names, JSON keys and the words for states,
 * outcomes and deliveries must match what StatusFeed sends.
 */
#include "core/status/StatusPage.h"

#include <wx/intl.h>

#include <nlohmann/json.hpp>

namespace {

// Strings from the agent are placed as text nodes, so a tag in test output shows as plain
// characters. MAXLINES and MAXROWS repeat kOutputLines and kResults and must change with them.
// Running time is counted in the browser: a running_s of 90 puts testStartedAt 90 seconds before
// the browser's now. A "test_started" event has no running_s, so started_at is parsed instead. The
// screen picture is fetched again at most every two seconds and only during a test, except when
// forced; screenBusy keeps two fetches from overlapping, and the old blob URL is revoked to free
// its memory.
const char* const kPage = R"PAGE(<!DOCTYPE html>
<html lang="__LANG__">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Tandrel Agent</title>
<style>
:root{--bg:#f4f5f7;--card:#fff;--ink:#1d2330;--muted:#5d6678;--line:#dde1e8;--pass:#1b7f3b;--fail:#b3261e;--warn:#9a6700;--info:#0b5cad}
*{box-sizing:border-box}
body{margin:0;font:15px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,"Noto Sans","Droid Sans Fallback",sans-serif;background:var(--bg);color:var(--ink)}
header{display:flex;flex-wrap:wrap;gap:.4rem 1rem;align-items:baseline;padding:.7rem 1rem;background:#1d2330;color:#fff}
header h1{font-size:1.15rem;margin:0}
header .v{color:#b8c0cf;font-size:.85rem}
.pill{display:inline-block;padding:.1rem .6rem;border-radius:1rem;font-weight:600;font-size:.85rem;background:#56607a;color:#fff}
.pill.executing{background:var(--info)}.pill.ready{background:var(--pass)}.pill.prepare{background:var(--warn)}.pill.stopped{background:#6b4141}
#live{margin-left:auto;font-size:.8rem;color:#b8c0cf}
main{display:grid;grid-template-columns:minmax(0,1fr) minmax(0,1fr);gap:.8rem;padding:.8rem;max-width:1400px;margin:0 auto}
section{background:var(--card);border:1px solid var(--line);border-radius:.5rem;padding:.7rem .9rem;min-width:0}
section h2{font-size:.8rem;text-transform:uppercase;letter-spacing:.04em;color:var(--muted);margin:0 0 .5rem}
.wide{grid-column:1/-1}
dl{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:.25rem .8rem;margin:0}
dt{color:var(--muted)}dd{margin:0;overflow-wrap:anywhere}
.ok{color:var(--pass);font-weight:600}.bad{color:var(--fail);font-weight:600}.muted{color:var(--muted)}
#output{background:#11151c;color:#dfe6ee;font:12.5px/1.35 ui-monospace,"DejaVu Sans Mono",Menlo,Consolas,monospace;height:22rem;overflow:auto;padding:.5rem;border-radius:.35rem;white-space:pre;margin:0}
#output .note{color:#f2c46d}
table{width:100%;border-collapse:collapse;font-size:.9rem}
th,td{text-align:left;padding:.3rem .4rem;border-bottom:1px solid var(--line);vertical-align:top}
th{color:var(--muted);font-weight:600;font-size:.8rem}
td.file{overflow-wrap:anywhere}
.o-pass{color:var(--pass);font-weight:600}.o-fail,.o-load_error{color:var(--fail);font-weight:600}.o-time_limit,.o-stopped{color:var(--warn);font-weight:600}
#screen img{max-width:100%;height:auto;border:1px solid var(--line);border-radius:.3rem;display:block}
.counters{display:flex;flex-wrap:wrap;gap:.5rem}
.counter{flex:1 1 6rem;border:1px solid var(--line);border-radius:.4rem;padding:.35rem .5rem}
.counter b{display:block;font-size:1.25rem}
.counter span{color:var(--muted);font-size:.8rem}
@media (max-width:760px){main{grid-template-columns:minmax(0,1fr);padding:.5rem}#output{height:16rem}
 .hide-narrow{display:none}}
</style>
</head>
<body>
<header><h1 id="name">Tandrel Agent</h1><span class="v" id="version"></span><span class="pill" id="state"></span><span id="live"></span></header>
<main>
<section><h2 data-t="Agent"></h2><dl>
<dt data-t="Server"></dt><dd><span id="server"></span><br><span id="serverState"></span></dd>
<dt data-t="Build"></dt><dd id="build"></dd>
<dt data-t="Uptime"></dt><dd id="uptime"></dd>
<dt data-t="Memory"></dt><dd id="memory"></dd>
</dl></section>
<section><h2 data-t="Running test"></h2><div id="test"></div></section>
<section class="wide"><h2 data-t="Counters"></h2><div class="counters" id="counters"></div></section>
<section class="wide"><h2 data-t="Test output"></h2><pre id="output"></pre></section>
<section class="wide" id="screen"><h2 data-t="Virtual screen"></h2><div id="screenBody"></div></section>
<section class="wide"><h2 data-t="Recent results"></h2>
<table><thead><tr><th data-t="Time"></th><th data-t="Script"></th><th data-t="Outcome"></th><th class="hide-narrow" data-t="Duration"></th><th data-t="Result sent"></th></tr></thead><tbody id="results"></tbody></table>
</section>
</main>
<script>
"use strict";
const T=__T__;
const t=k=>T[k]||k;
const $=id=>document.getElementById(id);
const MAXLINES=200,MAXROWS=50;
let status=null,results=[],lines=[],testStartedAt=0,lastScreen=0,screenBusy=false;
document.querySelectorAll("[data-t]").forEach(e=>{e.textContent=t(e.dataset.t)});
document.title=t("Tandrel Agent");
function fmtSecs(s){s=Math.max(0,Math.floor(s));const h=Math.floor(s/3600),m=Math.floor(s%3600/60),x=s%60;
 return (h?h+":"+String(m).padStart(2,"0"):m)+":"+String(x).padStart(2,"0")}
function fmtTime(iso){const d=new Date(iso);if(isNaN(d))return iso;try{return d.toLocaleTimeString(document.documentElement.lang)}catch(e){return d.toLocaleTimeString()}}
function fmtMs(ms){return ms==null?"–":(ms/1000).toFixed(2)+" s"}
function el(tag,text,cls){const e=document.createElement(tag);if(text!=null)e.textContent=text;if(cls)e.className=cls;return e}
function renderState(){if(!status)return;
 $("name").textContent=status.agent_name||t("Tandrel Agent");
 $("version").textContent=status.version?"v"+status.version:"";
 const st=$("state");st.textContent=t("state:"+status.state);st.className="pill "+status.state;
 $("build").textContent=status.build_id==null?t("none"):"#"+status.build_id;
 const c=$("counters");c.replaceChildren();
 const tests=(status.counters&&status.counters.tests)||{};
 for(const k of ["pass","fail","time_limit","stopped","load_error"]){const d=el("div",null,"counter");
  d.append(el("b",String(tests[k]||0),"o-"+k),el("span",t("outcome:"+k)));c.append(d)}
 const ob=el("div",null,"counter");ob.append(el("b",String(status.counters?status.counters.outbox:0)),el("span",t("In the outbox")));c.append(ob);
 renderScreenBox()}
function renderServer(){if(!status)return;$("server").textContent=status.server_url||"";
 const s=$("serverState");s.replaceChildren();
 if(status.server_ok===true)s.append(el("span",t("answers"),"ok"));
 else if(status.server_ok===false){s.append(el("span",t("does not answer"),"bad"));if(status.server_error)s.append(" — ",el("span",status.server_error))}
 else s.append(el("span",t("not asked yet"),"muted"))}
function renderTest(){const box=$("test");box.replaceChildren();const ct=status&&status.current_test;
 if(!ct){box.append(el("p",t("No test is running."),"muted"));return}
 const dl=el("dl");const row=(k,v)=>{dl.append(el("dt",t(k)),el("dd",v))};
 row("Script",ct.spec_file);row("Framework",ct.framework||"–");
 const run=el("dd","",null);run.id="running";dl.append(el("dt",t("Running for")),run);
 row("Time limit",ct.time_limit_s>0?fmtSecs(ct.time_limit_s):t("no limit"));box.append(dl);tick()}
function tick(){const r=$("running");if(r&&testStartedAt)r.textContent=fmtSecs((Date.now()-testStartedAt)/1000)}
function renderResults(){const tb=$("results");tb.replaceChildren();
 for(const r of results){const tr=el("tr");tr.dataset.spec=r.spec_id;
  tr.append(el("td",fmtTime(r.time)),el("td",r.spec_file,"file"),el("td",t("outcome:"+r.outcome),"o-"+r.outcome),
  el("td",fmtMs(r.duration_ms),"hide-narrow"),el("td",t("delivery:"+r.delivery)));tb.append(tr)}}
function appendLines(add,note){const out=$("output");const stick=out.scrollTop+out.clientHeight>=out.scrollHeight-8;
 const frag=document.createDocumentFragment();
 if(note)frag.append(el("span",note+"\n","note"));
 for(const l of add)frag.append(document.createTextNode(l+"\n"));
 out.append(frag);while(out.childNodes.length>MAXLINES+5)out.removeChild(out.firstChild);
 if(stick)out.scrollTop=out.scrollHeight}
function setOutput(all){$("output").replaceChildren();appendLines(all)}
function startedFrom(ct){if(!ct){testStartedAt=0;return}
 testStartedAt=ct.running_s!=null?Date.now()-ct.running_s*1000:Date.parse(ct.started_at)||Date.now()}
function renderScreenBox(){const b=$("screenBody");
 if(!status||!status.screen){$("screen").hidden=true;return}$("screen").hidden=false;
 if(!b.querySelector("img")){const img=el("img");img.alt=t("Virtual screen");b.append(img);refreshScreen(true)}}
function refreshScreen(force){if(!status||!status.screen||screenBusy)return;
 const now=Date.now();if(!force&&(now-lastScreen<2000||!status.current_test))return;
 screenBusy=true;lastScreen=now;
 fetch("screen.png?t="+now,{cache:"no-store"}).then(r=>r.ok?r.blob():null).then(b=>{if(!b)return;
  const img=$("screenBody").querySelector("img");if(!img)return;const old=img.src;img.src=URL.createObjectURL(b);
  if(old.startsWith("blob:"))URL.revokeObjectURL(old)}).catch(()=>{}).finally(()=>{screenBusy=false})}
function refreshFigures(){fetch("api/status",{cache:"no-store"}).then(r=>r.ok?r.json():null).then(s=>{if(!s)return;
 $("uptime").textContent=fmtSecs(s.uptime_s);$("memory").textContent=(s.resident_bytes/1048576).toFixed(1)+" MiB";
 if(!source){status=s;results=s.recent_results||[];startedFrom(s.current_test);renderState();renderServer();renderTest();renderResults()}}).catch(()=>{})}
let source=null;
function connect(){source=new EventSource("api/events");
 source.onopen=()=>{$("live").textContent=t("Live")};
 source.onerror=()=>{$("live").textContent=t("Connection lost; trying again...")};
 const on=(name,f)=>source.addEventListener(name,e=>f(JSON.parse(e.data)));
 on("snapshot",d=>{status=d.status;results=status.recent_results||[];startedFrom(status.current_test);
  renderState();renderServer();renderTest();renderResults();setOutput(d.output||[])});
 on("state",d=>{Object.assign(status,d);renderState()});
 on("server",d=>{Object.assign(status,d);renderServer()});
 on("test_started",d=>{status.current_test=d;startedFrom(d);renderTest();setOutput([]);refreshScreen(true)});
 on("output",d=>appendLines(d.lines,d.skipped?t("(earlier lines skipped)"):null));
 on("result",d=>{results.unshift(d);results.length=Math.min(results.length,MAXROWS);status.current_test=null;startedFrom(null);renderTest();renderResults()});
 on("delivery",d=>{const r=results.find(x=>x.spec_id===d.spec_id&&x.delivery==="pending");if(r){r.delivery=d.delivery;renderResults()}});
 on("missed",d=>appendLines([],t("(some lines were missed: this page read too slowly)")));}
connect();refreshFigures();
setInterval(()=>{tick();refreshScreen(false)},1000);
setInterval(refreshFigures,10000);
</script>
</body>
</html>
)PAGE";

// UTF-8 is both the charset the page declares and the encoding nlohmann::json expects of its
// strings.
std::string U(const wxString& text) { return text.utf8_string(); }

}  // namespace

// Everything is built anew on each call, so texts and language tag follow the locale in force at
// that moment. Nothing of the agent's state goes into the page itself: the browser gets that from
// the events and from api/status, and the same HTML can serve any watcher.
std::string StatusPage::Render() {
    // The keys are what the script's t() looks up: the data-t attributes, literal texts, and keys
    // put together from a prefix and a word sent by StatusFeed, such as "outcome:" + "time_limit".
    // The prefixes let one word have separate entries, as "stopped" does for the state and for the
    // outcome. A key without an entry is shown as it stands, so a new state, outcome or delivery
    // word needs a line here or the page prints something like "state:paused".
    nlohmann::json tr = {
        {"Tandrel Agent", "Tandrel Agent"},
        {"Agent", U(_("Agent"))},
        {"Server", U(_("Server"))},
        {"Build", U(_("Build"))},
        {"Uptime", U(_("Uptime"))},
        {"Memory", U(_("Memory"))},
        {"Running test", U(_("Running test"))},
        {"Counters", U(_("Counters"))},
        {"Test output", U(_("Test output"))},
        {"Virtual screen", U(_("Virtual screen"))},
        {"Recent results", U(_("Recent results"))},
        {"Time", U(_("Time"))},
        {"Script", U(_("Script"))},
        {"Outcome", U(_("Outcome"))},
        {"Duration", U(_("Duration"))},
        {"Result sent", U(_("Result sent"))},
        {"Framework", U(_("Framework"))},
        {"Running for", U(_("Running for"))},
        {"Time limit", U(_("Time limit"))},
        {"no limit", U(_("no limit"))},
        {"none", U(_("none"))},
        {"No test is running.", U(_("No test is running."))},
        {"answers", U(_("answers"))},
        {"does not answer", U(_("does not answer"))},
        {"not asked yet", U(_("not asked yet"))},
        {"In the outbox", U(_("In the outbox"))},
        {"Live", U(_("Live"))},
        {"Connection lost; trying again...", U(_("Connection lost; trying again..."))},
        {"(earlier lines skipped)", U(_("(earlier lines skipped)"))},
        {"(some lines were missed: this page read too slowly)",
         U(_("(some lines were missed: this page read too slowly)"))},
        {"state:idle", U(_("Idle"))},
        {"state:prepare", U(_("Prepare"))},
        {"state:ready", U(_("Ready"))},
        {"state:executing", U(_("Executing"))},
        {"state:stopped", U(_("Stopped"))},
        {"outcome:pass", U(_("Pass"))},
        {"outcome:fail", U(_("Fail"))},
        {"outcome:time_limit", U(_("Time limit"))},
        {"outcome:stopped", U(_("Stopped"))},
        {"outcome:load_error", U(_("Load error"))},
        {"delivery:pending", U(_("sending"))},
        {"delivery:delivered", U(_("delivered"))},
        {"delivery:kept", U(_("kept in the outbox"))},
        {"delivery:declined", U(_("declined by the server"))},
        {"delivery:lost", U(_("lost"))},
    };
    // An indent of -1 gives one compact object, which JavaScript reads as a literal. Non-ASCII
    // letters stay as UTF-8, and invalid bytes in a translation become the replacement character
    // instead of an exception that would cost the whole page. In the loop below two characters
    // become three, hence the step of 3 past them; JavaScript reads the escaped slash as a plain
    // one, so the shown text does not change.
    std::string translations = tr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Inside a script element, "</" could end it early.
    for (size_t pos = 0; (pos = translations.find("</", pos)) != std::string::npos; pos += 3)
        translations.replace(pos, 2, "<\\/");
    // A first guess, for a process that has set up no wxLocale. It is empty when the system
    // language is unknown, and the check further down then turns it into "en".
    std::string lang = wxLocale::GetLanguageCanonicalName(wxLocale::GetSystemLanguage()).utf8_string();
    // The active locale wins over the system's, because it is the one _() translates with, and the
    // lang attribute is meant to name the language of the texts.
    if (const wxLocale* locale = wxGetLocale()) lang = locale->GetCanonicalName().utf8_string();
    // Locale names use an underscore where a language tag has a hyphen: "pt_BR" becomes "pt-BR".
    // The script passes the tag to toLocaleTimeString as well, which throws on a malformed one;
    // fmtTime then falls back to the browser's default.
    for (char& c : lang)
        if (c == '_') c = '-';
    // Letting through just letters and hyphens keeps quotes and angle brackets out of the
    // attribute the tag is written into. A name with a modifier, such as "sr_RS@latin", also ends
    // up as "en"; this changes the tag and the time format, not the translated texts.
    if (lang.empty() || lang.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string::npos)
        lang = "en";

    // Works on a copy, since the template is a constant that later calls need with its
    // placeholders intact.
    std::string page = kPage;
    // Replaces the first occurrence of a key, which is enough because each placeholder stands once
    // in the template. A second use of one in the page would need a loop here.
    auto put = [&page](const std::string& key, const std::string& value) {
        const size_t pos = page.find(key);
        // A placeholder no longer in the template is passed over without an error, and the page
        // goes out without that value.
        if (pos != std::string::npos) page.replace(pos, key.size(), value);
    };
    // The order keeps the values apart: the tag consists of letters and hyphens and so cannot
    // contain the second placeholder, and the translations, put in last, are not searched again.
    put("__LANG__", lang);
    // Goes in without quotes, as the object assigned to T, so t() can index it without parsing.
    // The table must therefore remain valid JavaScript as well as valid JSON.
    put("__T__", translations);
    // The page addresses api/events, api/status and screen.png relative to its own location, so it
    // has to be served from the directory above them, which is "/" for the paths StatusAccess
    // guards.
    return page;
}
