// lumetra: a command-line front end for the simulator. It watches a running
// simulation through the event port and controls it through the command port;
// see `lumetra --help`.
#include <signal.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "types/sensing_messages.h"
#include "types/dbg_modes.h"
#include "tools/lumetra/lumetra_client.h"
#include "tools/lumetra/lumetra_commands.h"
#include "tools/lumetra/lumetra_energy.h"
#include "tools/lumetra/lumetra_format.h"
#include "tools/lumetra/lumetra_pcap.h"
#include "tools/lumetra/lumetra_record.h"
#include "tools/lumetra/lumetra_seqno.h"
#include "tools/lumetra/lumetra_serve.h"
#include "tools/lumetra/lumetra_source.h"
#include "tools/lumetra/lumetra_stats.h"
#include "tools/lumetra/lumetra_watch.h"

namespace {

using lumetra::CommandClient;
using lumetra::Connection;
using lumetra::Error;
using lumetra::UsageError;

// ---------------------------------------------------------------------------
// Help texts. They name the default ports as numbers, so they must change
// with them.
static_assert(lumetra::kDefaultCommandPort == 10584 && lumetra::kDefaultEventPort == 10585,
              "the help texts below name the default ports");

// Printed on standard output when help is asked for, and on standard error with status 2 when
// lumetra is started without arguments. The list of subcommands is kept by hand: a new row in
// kSubcommands does not appear here by itself.
const char kMainHelp[] =
    "Usage: lumetra SUBCOMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "A command-line front end for the varnel simulator: it watches a running\n"
    "simulation through its event port and controls it through its command port.\n"
    "\n"
    "Watching:\n"
    "  watch                  print the readings delivered at the base station,\n"
    "                         then a per-mote summary\n"
    "  record FILE            write every event of the run to FILE\n"
    "  serve                  show the network live in a web browser (or a\n"
    "                         recording, with --replay FILE)\n"
    "Results of a run (live, or from a recording with --from FILE):\n"
    "  stats                  delivery, latency, hops and parent changes per mote\n"
    "  pcap FILE              write the run's packets to FILE, for Wireshark\n"
    "  energy                 joules each mote spent, by component (needs varnel -p\n"
    "                         with DBG=power; also from its output: --log FILE)\n"
    "Controlling the simulator:\n"
    "  on N, off N            turn mote N on or off\n"
    "  rate R                 run at most R times faster than real time\n"
    "  adc N PORT VALUE       fix the value of ADC port PORT of mote N\n"
    "  link A B P             set the loss probability of the radio link from A to B\n"
    "  dbg MODES              replace the simulator's debug modes (names as in DBG)\n"
    "  var N NAME             read the variable NAME of mote N and print it as numbers\n"
    "Application commands, flooded through the network from mote 0 (or --mote N):\n"
    "  sleep, wakeup          stop sampling; resume it at the initial rate\n"
    "  setrate TICKS          sample every TICKS timer ticks (1024 a second);\n"
    "                         0, 1, 2 and above 2147483392 stop the sampling\n"
    "                         and need --force\n"
    "  focus N, unfocus       make mote N sample faster and chirp; end the focus\n"
    "\n"
    "Options of every subcommand:\n"
    "  --command-port PORT    the simulator's command port\n"
    "                         (default $VARNEL_COMMAND_PORT, else 10584)\n"
    "  --event-port PORT      the simulator's event port\n"
    "                         (default $VARNEL_EVENT_PORT, else 10585)\n"
    "  -h, --help             help; `lumetra SUBCOMMAND --help` for one subcommand\n"
    "\n"
    "The simulator listens on 127.0.0.1 only, so lumetra runs on the same host.\n"
    "Exit status: 0 on success; 1 when the simulator cannot be reached, a mote is\n"
    "out of range or a name does not resolve; 2 for a bad command line.\n";

// run() prints this right after a subcommand's own help. Every help text therefore has to end
// inside its list of options, or with the bare heading "Options:" when it has none of its own.
const char kPortsHelp[] =
    "  --command-port PORT, --event-port PORT\n"
    "                         the simulator's ports (default $VARNEL_COMMAND_PORT,\n"
    "                         $VARNEL_EVENT_PORT, else 10584 and 10585)\n";

// The exit statuses described here are worked out in run_watch, partly from what consume_events
// returns; a change there has to be repeated in this text.
const char kWatchHelp[] =
    "Usage: lumetra watch [--json] [--debug] [--radio] [--serial] [--adc] [--leds] [--all]\n"
    "\n"
    "Connects to the simulator's event port, acknowledges every event (the\n"
    "simulation waits for that), and prints one line per sensor reading delivered\n"
    "at the base station: the simulated time, the mote that took the reading, the\n"
    "reading, that mote's parent in the routing tree (126 for mote 0: the serial\n"
    "port) and the sequence number of the packet as it arrived.\n"
    "\n"
    "When the simulation ends, or on Ctrl-C, it prints a summary: per mote the\n"
    "readings delivered, the first and last delivery time, and the deliveries per\n"
    "simulated minute over the whole watched stretch (from the connection to the\n"
    "last event seen). Start the simulator with -gui to watch it from its first event.\n"
    "\n"
    "Exit status: 0 when the run reached its end (the simulator sent its end-of-run\n"
    "event) or on Ctrl-C; 1 when the simulator stopped without ending its run\n"
    "(killed or crashed), which is also said on standard error, or the connection\n"
    "failed. With --json the last object, \"end\", has \"ended\": true or false.\n"
    "\n"
    "Options:\n"
    "  --json                 one JSON object per line (readings, events, summary)\n"
    "  --debug                also show debug messages\n"
    "  --radio                also show radio packets sent\n"
    "  --serial               also show serial packets that are not readings\n"
    "  --adc                  also show ADC conversions\n"
    "  --leds                 also show LED changes\n"
    "  --all                  all of these\n";

const char kRecordHelp[] =
    "Usage: lumetra record FILE [--force]\n"
    "\n"
    "Connects to the simulator's event port and writes every event to FILE as it\n"
    "arrives, exactly as the simulator sent it, acknowledging each one once it is\n"
    "in the file (the simulation waits for that). Start the simulator with -gui to\n"
    "record its run from the start-up event on.\n"
    "\n"
    "When the simulation ends, or on Ctrl-C, it prints one line: the events\n"
    "recorded and the simulated time they span. An interrupted recording keeps\n"
    "every whole event, also when the disk fills up. The file format (version 2:\n"
    "debug messages at their text's length) is described in docs/lumetra.md.\n"
    "\n"
    "Exit status: 0 when the run reached its end (the simulator sent its end-of-run\n"
    "event) or on Ctrl-C; 1 when the simulator stopped without ending its run\n"
    "(killed or crashed), the file could not take an event (disk full), or the\n"
    "connection failed, each said in one line on standard error; 2 when FILE exists.\n"
    "\n"
    "Options:\n"
    "  --force                overwrite FILE if it exists\n";

const char kServeHelp[] =
    "Usage: lumetra serve [--http-port PORT] [--topology FILE] [--positions FILE]\n"
    "                     [--replay FILE] [--web DIR] [--no-token]\n"
    "\n"
    "Shows the network in a web browser: open the address it prints\n"
    "(http://127.0.0.1:8080/?token=... by default). The page draws every mote with its state\n"
    "and LEDs, the links, the routing tree as it forms and the packets as they are\n"
    "sent, and has controls to pause, step, set the rate limit, turn motes on and\n"
    "off, set their light sensor, change a link's loss and flood the application's\n"
    "commands. lumetra acknowledges the simulator's events itself; while the page\n"
    "is paused it holds them, and the simulation waits. Start the simulator with\n"
    "-gui to see its run from the start-up event on.\n"
    "\n"
    "It listens on 127.0.0.1 only and runs until Ctrl-C. The token in the address\n"
    "is new at every start: without it (the cookie its first load sets, or\n"
    "\"Authorization: Bearer TOKEN\" from a script) every request is refused.\n"
    "\n"
    "Options:\n"
    "  --http-port PORT       the web page's port (default 8080)\n"
    "  --topology FILE        the connectivity file the simulator was given (-rf=FILE),\n"
    "                         to draw the links\n"
    "  --positions FILE       where the motes are: one \"x,y\" line per mote, mote 0\n"
    "                         first (examples/*.pos); without it the page lays the\n"
    "                         network out from its links\n"
    "  --replay FILE          show a recording made with `lumetra record` instead of a\n"
    "                         simulator, with a time slider and a speed control\n"
    "  --web DIR              the page's files (default: those of this build)\n"
    "  --no-token             take requests without the token (any user of this\n"
    "                         machine can then drive the simulation)\n";

const char kStatsHelp[] =
    "Usage: lumetra stats [--from FILE] [--since S] [--until S] [--links] [--csv | --json]\n"
    "\n"
    "Follows every reading from its origin to node 0 and prints, per mote: the\n"
    "readings it generated (its own data packets on the radio), the ones delivered\n"
    "at node 0's serial port and their ratio, duplicates, the latency from the\n"
    "conversion that took the reading to its arrival (mean, median, 95th percentile,\n"
    "interpolated linearly between ranks), the hops (motes that sent the reading on\n"
    "the radio), the parent changes and when the mote first had a parent; then the\n"
    "same for the network (the motes other than node 0, the base, whose own\n"
    "readings use no radio). A reading is recognised on every hop by its origin and\n"
    "its payload (value, the origin's parent, the origin's address), and readings\n"
    "with one payload by the order of the motes' queues; docs/results.md tells how.\n"
    "A run in which no mote sent a reading (a node image that sends none) prints\n"
    "one line that says so instead of the table, and the exit status stays 0.\n"
    "\n"
    "Without --from it watches the running simulator until the run ends or\n"
    "Ctrl-C, acknowledging every event; start the simulator with -gui to count\n"
    "from the start. The results begin with the run's provenance (seed, command\n"
    "line, topology, simulator build, window).\n"
    "\n"
    "Options:\n"
    "  --from FILE            a recording made with `lumetra record FILE`\n"
    "  --since S, --until S   count only the readings taken from S up to (not\n"
    "                         including) S simulated seconds; their deliveries are\n"
    "                         followed to the end of the events\n"
    "  --csv                  CSV: the provenance as \"# \" lines, a row per mote,\n"
    "                         then a row \"all\"\n"
    "  --json                 one JSON object: schema, provenance, run, motes,\n"
    "                         network, deliveries\n"
    "  --links                per directed link instead: the readings sent on it,\n"
    "                         handed over (passed on or acknowledged by the next\n"
    "                         hop), lost on it, died at the next hop (taken, never\n"
    "                         passed on), pending, and the hop success\n";

const char kEnergyHelp[] =
    "Usage: lumetra energy [--from RECORDING | --log FILE] [--model FILE] [--until SECONDS]\n"
    "                      [--csv | --json] [--print-model]\n"
    "\n"
    "Adds up the energy each mote spent, in joules, from the simulator's\n"
    "power-state lines: CPU (at one figure while the mote is on), radio receiving,\n"
    "transmitting and off, LEDs, sensor and ADC, over the run and per simulated\n"
    "hour, with the seconds spent in each state. Run the simulator with -p and\n"
    "with DBG=power (or DBG unset), else it prints no power lines.\n"
    "\n"
    "Current draws come from a model file (--model; --print-model shows the\n"
    "built-in one, tools/lumetra/energy_model.txt, to copy and change); energy =\n"
    "voltage x current x time in the state. docs/results.md tells how the lines are\n"
    "turned into states.\n"
    "\n"
    "Without --from or --log it watches the running simulator until the run ends\n"
    "or Ctrl-C, acknowledging every event; start the simulator with -gui to count\n"
    "from the start. The window ends at the last event (last power line of a log)\n"
    "unless --until gives its end.\n"
    "\n"
    "Options:\n"
    "  --from RECORDING       a recording made with `lumetra record FILE`\n"
    "  --log FILE             the simulator's standard output instead of events\n"
    "                         (lines \"3: POWER: Mote 3 ...\"; other lines are ignored)\n"
    "  --model FILE           the current draws (\"name figure\" lines)\n"
    "  --until SECONDS        end the window at this simulated time (say the -t of\n"
    "                         the run); later lines are left out\n"
    "  --csv                  CSV: \"# key: value\" lines (schema, provenance),\n"
    "                         then a row per mote and a row \"all\"\n"
    "  --json                 one JSON object: schema, provenance, run, model,\n"
    "                         motes, network\n"
    "  --print-model          print the built-in model file and stop\n";

const char kPcapHelp[] =
    "Usage: lumetra pcap FILE [--from RECORDING] [--serial] [--force]\n"
    "\n"
    "Writes every radio packet of the run to FILE as a packet capture (libpcap,\n"
    "nanosecond time stamps, link type 147 = DLT_USER0), one packet per record:\n"
    "the mote that sent it, the simulation time of the send as the time stamp\n"
    "(seconds since 1970-01-01 00:00:00, so the run starts at the epoch), and the\n"
    "44-byte packet record. tools/wireshark/varnel.lua decodes it in Wireshark or\n"
    "tshark: the packet record, the multi-hop header, route updates, readings and\n"
    "flooded commands; docs/results.md tells how to install it.\n"
    "\n"
    "Without --from it watches the running simulator until the run ends or\n"
    "Ctrl-C, acknowledging every event; start the simulator with -gui to capture\n"
    "from the start. An interrupted capture keeps every packet written.\n"
    "\n"
    "Options:\n"
    "  --from RECORDING       a recording made with `lumetra record FILE`\n"
    "  --serial               also write the serial packets (those of mote 0's\n"
    "                         serial port: the readings delivered)\n"
    "  --force                overwrite FILE if it exists\n";

// Ends with an empty option list, which kPortsHelp completes; the other simple commands below do
// the same.
const char kOnHelp[] =
    "Usage: lumetra on N\n"
    "\n"
    "Turns mote N on: it boots with all its state cleared, now in simulated time.\n"
    "A mote that is already on is left alone.\n"
    "\n"
    "Options:\n";

const char kOffHelp[] =
    "Usage: lumetra off N\n"
    "\n"
    "Turns mote N off, now in simulated time; a mote that has not booted yet\n"
    "will not boot.\n"
    "\n"
    "Options:\n";

const char kRateHelp[] =
    "Usage: lumetra rate R\n"
    "\n"
    "Lets the simulation run at most R times faster than real time (R is a real\n"
    "number: 1 = real time, 0.5 = half speed, 1000 = the simulator's default).\n"
    "The simulator takes the rate in thousandths, so R is rounded to 0.001.\n"
    "\n"
    "Options:\n";

const char kAdcHelp[] =
    "Usage: lumetra adc N PORT VALUE\n"
    "\n"
    "Fixes the value that conversions of ADC port PORT (0 to 255) of mote N give,\n"
    "from now on, to VALUE (0 to 65534). VALUE `random` (or 65535) returns the\n"
    "port to random values. The light sensor is port 1.\n"
    "\n"
    "Options:\n";

const char kLinkHelp[] =
    "Usage: lumetra link A B P\n"
    "\n"
    "Sets the loss probability of the radio link from mote A to mote B to P\n"
    "(0 to 1, rounded to 0.0001; 1 loses everything). It matters with the lossy\n"
    "radio model (varnel -rf=FILE); the link from B to A is not changed.\n"
    "\n"
    "Options:\n";

// Stops in the middle of a line: dbg_help() appends the mode names and then the heading for the
// options.
const char kDbgHelp[] =
    "Usage: lumetra dbg MODES\n"
    "\n"
    "Replaces the simulator's debug modes. MODES is a comma-separated list of the\n"
    "names of the DBG variable, applied in order to an empty set; a leading `-`\n"
    "removes a mode (all,-radio). `none` switches all output off.\n"
    "Known modes:";

const char kVarHelp[] =
    "Usage: lumetra var N NAME [--width W] [--signed] [--hex]\n"
    "\n"
    "Resolves the component variable NAME (Component$variable, for example\n"
    "TimerM$mState or QuorlM$timer_rate) for mote N, reads that mote's copy and\n"
    "prints its bytes as little-endian numbers: one number for a variable of 1,\n"
    "2, 4 or 8 bytes, otherwise one number per byte, 16 to a line.\n"
    "\n"
    "Options:\n"
    "  --width W              numbers of W bytes (1, 2, 4 or 8)\n"
    "  --signed               read the numbers as signed\n"
    "  --hex                  print them in hexadecimal\n";

// The common end of the five flood commands' help. It begins with an empty line to set it off from
// each command's own paragraph, and ends in the option list so that setrate can add one more
// option after it.
const char kFloodHelpTail[] =
    "\n"
    "The command is injected as a radio packet into mote 0 (or --mote N) and\n"
    "flooded from there through the whole network.\n"
    "\n"
    "Sequence numbers: a mote obeys a flooded command only when its sequence\n"
    "number is greater than the number of floods that mote has accepted so far,\n"
    "so each command must carry a larger number than the one before. lumetra\n"
    "remembers the last number in a state file: $LUMETRA_STATE, else\n"
    "$HOME/.lumetra-seqno (created with mode 0600). It counts 1, 2, 3, ... within\n"
    "one simulation run and starts again at 1 when it sees a new run (a simulation\n"
    "clock behind the recorded one, or another command port). Motes that were\n"
    "turned off and on again count from 0 and may obey a command more than once.\n"
    "\n"
    "Options:\n"
    "  --mote N               inject into mote N instead of mote 0\n"
    "  --seqno N              use sequence number N (1 to 32767) and continue from it\n";

// ---------------------------------------------------------------------------
// Command line.

struct Parsed {
  // The arguments in the order given. run() compares their count with the subcommand's before it
  // calls it, so the run_ functions index this without a check of their own.
  std::vector<std::string> positional;
  // Keyed by the full name with its dashes, "--json". An option given twice keeps its last value.
  std::map<std::string, std::string> options;  // flags map to ""
  bool has(const char* name) const { return options.count(name) != 0; }
  // Null when the option was not given, and a pointer to an empty string for a flag. The pointer
  // leads into the map, so it is good only as long as this Parsed lives.
  const std::string* value(const char* name) const {
    const auto it = options.find(name);
    return it == options.end() ? nullptr : &it->second;
  }
};

// One row of the table kSubcommands. It drives the parsing, the check of the argument count, the
// help and the call.
struct Subcommand {
  const char* name;
  const char* help;
  size_t positional;           // arguments it takes
  std::set<std::string> flags; // options without a value
  std::set<std::string> valued;
  // Returns the exit status. It is handed its own row, so one function can serve several names and
  // tell them apart by sub.name, as run_on_off and run_any_flood do.
  int (*run)(const Subcommand&, const Parsed&);
};

// Throws instead of exiting, so files and connections already open are closed by their destructors
// and main prints the message. Being noreturn, it lets callers go on after a failed check without
// a return of their own.
[[noreturn]] void usage_error(const Subcommand& sub, const std::string& what) {
  throw UsageError(what + " (see lumetra " + sub.name + " --help)");
}

// Sorts the arguments in one pass and checks option names against the subcommand's row. Whether an
// option's value makes sense is left to the run_ functions. As --help is looked at only after this
// has returned, an unknown option next to it is still an error.
Parsed parse_arguments(const Subcommand& sub, const std::vector<std::string>& args) {
  Parsed p;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Only "-h" and words that begin with two dashes are options. A lone "-", an empty word and
    // anything else with a single dash are arguments, which lets `dbg -radio` reach the mode
    // parser and lets "-5" be refused as a bad number, not as an unknown option.
    if (options_done || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
      p.positional.push_back(a);
      continue;
    }
    // Ends the options and is itself dropped; every later word is an argument, also one that
    // begins with two dashes.
    if (a == "--") {
      options_done = true;
      continue;
    }
    std::string name = a == "-h" ? "--help" : a;
    std::optional<std::string> value;
    // Splits at the first "=" only, so "--from=a=b" gives the option --from the value "a=b". The
    // value is taken before the name is shortened, as both come from the same string.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // The two port options are accepted for every subcommand, also for one that does not use them,
    // and so are not listed in the table.
    const bool is_valued = sub.valued.count(name) != 0 || name == "--command-port" || name == "--event-port";
    const bool is_flag = sub.flags.count(name) != 0 || name == "--help";
    if (is_valued) {
      // Without "=" the next word is the value whatever it looks like: in "--from --csv" the file
      // name is "--csv". Advancing i keeps that word from being read again as an option.
      if (!value) {
        if (i + 1 == args.size()) usage_error(sub, "option " + name + " needs a value");
        value = args[++i];
      }
      p.options[name] = *value;
    } else if (is_flag) {
      // The test is for a value given, not for one that is not empty, so "--json=" is refused as
      // well.
      if (value) usage_error(sub, "option " + name + " takes no value");
      p.options[name] = "";
    } else {
      usage_error(sub, "unknown option " + name);
    }
  }
  return p;
}

// `max` itself is allowed. The text is quoted back in the message, but at most 64 characters of
// it, so a huge argument cannot flood the terminal.
uint64_t number_argument(const Subcommand& sub, const std::string& text, uint64_t max, const char* what) {
  uint64_t v = 0;
  if (!lumetra::parse_uint(text, max, v)) {
    usage_error(sub, std::string(what) + " must be a number from 0 to " + std::to_string(max) + ", not \"" +
                         text.substr(0, 64) + "\"");
  }
  return v;
}

// The limit makes the cast lossless. It says nothing about whether the network has such a mote;
// that is known only to the simulator.
uint16_t mote_argument(const Subcommand& sub, const std::string& text) {
  return static_cast<uint16_t>(number_argument(sub, text, 65535, "a mote number"));
}

// The command line comes first: when the option is given, the environment is not looked at.
// Otherwise port_from_environment gets the variable's name and the default.
int port_option(const Subcommand& sub, const Parsed& p, const char* option, const char* env, int fallback) {
  if (const std::string* v = p.value(option)) {
    int port = 0;
    if (!lumetra::parse_port(*v, port)) usage_error(sub, std::string(option) + " must be a port from 1 to 65535");
    return port;
  }
  return lumetra::port_from_environment(env, fallback);
}

// This opens the connection, so the commands below call it only after all their arguments have
// been checked: a mistyped number is reported even when no simulator is running.
CommandClient command_client(const Subcommand& sub, const Parsed& p) {
  const int port = port_option(sub, p, "--command-port", "VARNEL_COMMAND_PORT", lumetra::kDefaultCommandPort);
  return CommandClient(Connection::to_simulator(port, "command"));
}

// ---------------------------------------------------------------------------
// Signals

volatile sig_atomic_t stop_signal = 0;
// A single store to a sig_atomic_t is about all a signal handler may do. What matters more is that
// a handler is installed at all: the default action would end the process without a summary or a
// closed file.
void on_stop_signal(int sig) { stop_signal = sig; }

// Blocks Ctrl-C and SIGTERM and sends them to on_stop_signal; `waiting` is
// the mask to wait with, under which they interrupt the wait (and so never
// a line being printed or a message being written).
void catch_stop_signals(sigset_t& waiting) {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  // Blocking comes before the handlers are installed. A signal that arrives from here on stays
  // pending until a wait lets it through. The mask in force until now is saved in `waiting`.
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  // The caller may have started lumetra with these signals already blocked. Taking them out of the
  // saved mask makes sure that they can interrupt the wait in that case too.
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);
  // Zeroed, so sa_flags does not contain SA_RESTART: a system call interrupted by the signal
  // returns with EINTR instead of silently starting over.
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// Events of a live run or of a recording, for watch and the result subcommands

struct Consumed {
  // More than a text for people: run_watch and run_pcap compare it with "end of simulation", so a
  // change of that wording must be made there too.
  std::string reason;  // why the events ended
  int status = 0;      // 1 when the source failed before its end
  uint64_t events = 0;
  int64_t first = 0;   // time of the first and the last event taken
  int64_t last = 0;
  bool run_info = false;  // the simulator sent its run information ...
  bool ended = false;     // ... and the end-of-run event
};

// Hands every event to `take`: from the recording of --from FILE, else from
// the simulator, acknowledging each event after `take` returned. Stops at
// the end of the run or file, on Ctrl-C or SIGTERM (while waiting for the
// simulator, never inside `take`), or when the source fails, which is
// reported on standard error; what was taken until then stays good.
Consumed consume_events(const Subcommand& sub, const Parsed& p,
                        const std::function<void(const lumetra::EventMessage&)>& take) {
  const std::string* from = p.value("--from");
  // Has to be refused here, because an empty name is what stands for the live simulator when the
  // source is opened below; "--from=" would otherwise connect to it.
  if (from != nullptr && from->empty()) usage_error(sub, "--from needs a file name");
  // Checked even when a recording is read, so a bad --event-port is an error in both cases.
  const int port = port_option(sub, p, "--event-port", "VARNEL_EVENT_PORT", lumetra::kDefaultEventPort);
  sigset_t waiting;
  // Done before the source is opened: a Ctrl-C during the opening is held back until the first
  // wait and does not end the process halfway.
  catch_stop_signals(waiting);
  const auto source = lumetra::EventSource::open(from != nullptr ? *from : "", port);
  Consumed c;
  // The reason that stands when the loop ends with EventStatus::End; the other ways out replace
  // it.
  c.reason = source->recorded() ? "end of recording" : "end of simulation";
  lumetra::EventMessage msg;
  for (;;) {
    const lumetra::EventStatus st = source->next(msg, &waiting);
    if (st == lumetra::EventStatus::Interrupted) {
      c.reason = "interrupted";
      break;
    }
    if (st == lumetra::EventStatus::End) break;
    if (st == lumetra::EventStatus::Lost) {
      // With no event taken there is nothing to show, and the failure ends the command. After at
      // least one event it is only reported and noted in the status, so the caller still prints
      // its results from what it has.
      if (c.events == 0) throw Error(source->error());
      std::fprintf(stderr, "lumetra: %s\n", source->error().c_str());
      c.reason = source->recorded() ? "damaged recording" : "connection lost";
      c.status = 1;
      break;
    }
    // The count goes up before the event is handed over, and only the first event, for which it
    // was still 0, sets the start time.
    if (c.events++ == 0) c.first = msg.header.time;
    c.last = msg.header.time;
    // The same msg is filled again for the next event, so `take` must copy what it wants to keep.
    // An exception from it leaves this function and ends the loop.
    take(msg);
  }
  // Read after the loop, so these two are filled in however it ended, also after Ctrl-C or a lost
  // connection.
  c.run_info = source->run_info();
  c.ended = source->ended();
  return c;
}

// Whether a simulator's event connection closed before its run reached its
// end. A simulator that sends its run information ends every run that
// reaches its end (time limit, Ctrl-C) with the end-of-run event; one that
// closes without it was killed or crashed. From a simulator that sends no
// run information (an older one) a close is the end of its run.
bool stopped_without_end(bool run_info, bool ended) { return run_info && !ended; }

// "57 events from 0:0:0.00000000 to 0:0:2.50000000", or "no events".
std::string events_text(uint64_t events, int64_t first, int64_t last) {
  // Without events `first` and `last` hold no real times, so they are not printed.
  if (events == 0) return "no events";
  return std::to_string(events) + (events == 1 ? " event" : " events") + " from " + lumetra::format_time(first) +
         " to " + lumetra::format_time(last);
}

constexpr char kStoppedWithoutEnd[] = "the simulator stopped without ending its run (killed or crashed?)";

// ---------------------------------------------------------------------------
// watch

int run_watch(const Subcommand& sub, const Parsed& p) {
  // --all is nothing but a shorthand: it sets each of the five switches and has no effect on JSON
  // output.
  const bool all = p.has("--all");
  lumetra::WatchShow show;
  show.debug = all || p.has("--debug");
  show.radio = all || p.has("--radio");
  show.serial = all || p.has("--serial");
  show.adc = all || p.has("--adc");
  show.leds = all || p.has("--leds");
  const bool json = p.has("--json");
  lumetra::DeliverySummary summary;
  bool first = true;
  // Output into a pipe or file would otherwise be held back in blocks. Line buffering lets a
  // reader see each line as the event happens; it has to be set before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The subcommand takes no --from, so this always follows a live simulator. Each event yields at
  // most one line.
  const Consumed c = consume_events(sub, p, [&](const lumetra::EventMessage& msg) {
    std::string line;
    lumetra::Reading reading;
    // The start-up event is announced only when it is the very first event. One that comes later
    // goes on to event_line, which has no case for it and returns nothing.
    if (first && msg.header.msgType == AM_VARNELINITEVENT) {
      line = lumetra::start_line(msg, json);
    } else if (lumetra::decode_reading(msg, reading)) {
      // Tested before the general event line, so with --serial a delivered reading appears once,
      // as a reading, and not a second time as a packet.
      summary.add(reading);
      line = lumetra::reading_line(reading, json);
    } else {
      line = lumetra::event_line(msg, show, json);
    }
    first = false;
    // Called for every event, shown or not. The rates in the summary thus cover the time from the
    // first event to the latest, not just the time between readings.
    summary.saw(msg.header.time);
    if (!line.empty()) std::printf("%s\n", line.c_str());
  });
  // The simulator closed the connection between two events.
  const bool closed = c.status == 0 && c.reason == "end of simulation";
  std::string reason = c.reason;
  int status = c.status;
  // The run counts as ended when the end-of-run event came, or when a simulator that sends no run
  // information closed the connection. After Ctrl-C or a lost connection without that event it
  // does not.
  if (c.ended || (closed && !c.run_info)) summary.saw_end();
  if (closed && stopped_without_end(c.run_info, c.ended)) {
    // Standard output is flushed first so that the lines already printed come before the message
    // when both go to one place.
    std::fflush(stdout);
    std::fprintf(stderr, "lumetra: %s; watched %s\n", kStoppedWithoutEnd,
                 events_text(c.events, c.first, c.last).c_str());
    // Takes the place of "end of simulation" in the summary's heading, which would be untrue here.
    reason = "simulator stopped";
    status = 1;
  }
  // The summary is printed for every way the watch can end, including a failure after the first
  // event; only an exception from consume_events skips it.
  std::fputs(summary.text(reason, json).c_str(), stdout);
  std::fflush(stdout);
  return status;
}

// ---------------------------------------------------------------------------
// record

int run_record(const Subcommand& sub, const Parsed& p) {
  const std::string& path = p.positional[0];
  if (path.empty()) usage_error(sub, "the file name is empty");
  // Looked up before the writer is made, so a bad port option does not leave a file behind.
  const int port = port_option(sub, p, "--event-port", "VARNEL_EVENT_PORT", lumetra::kDefaultEventPort);

  // Signals as in watch: they interrupt only the wait for the next event, so
  // a message is always written whole.
  sigset_t waiting;
  catch_stop_signals(waiting);
  // A file size limit (ulimit -f) makes a write fail with EFBIG, like a full
  // disk, instead of killing lumetra in the middle of a message.
  signal(SIGXFSZ, SIG_IGN);

  // The file comes first: with -gui the connection starts the run, which
  // should not happen for a recording that cannot be written.
  lumetra::RecordWriter writer(path, p.has("--force"));
  // An optional, because the connection has to be made inside the try block and yet live on after
  // it.
  std::optional<lumetra::EventStream> connected;
  try {
    connected.emplace(Connection::to_simulator(port, "event"));
  } catch (const Error&) {
    // No connection means no recording, so the writer gives its file up before the error goes on
    // to main, which prints it.
    writer.discard();
    throw;
  }
  lumetra::EventStream& events = *connected;
  // Reached only with a connection. Until then nothing has been written for a run that might not
  // take place.
  writer.start();
  lumetra::EventMessage msg;
  int64_t first = 0;
  int64_t last = 0;
  const char* reason = "end of simulation";
  int status = 0;
  bool run_info = false;
  bool ended = false;
  std::string write_error;
  for (;;) {
    const lumetra::EventStatus st = events.next(msg, &waiting);
    if (st == lumetra::EventStatus::Interrupted) {
      reason = "interrupted";
      break;
    }
    if (st == lumetra::EventStatus::End) {
      // A connection closed before its first event is an error and not an empty run: nothing was
      // recorded, and the message says what the simulator's refusal means.
      if (writer.messages() == 0) {
        // The header alone is no recording: a file of its own goes again.
        writer.discard();
        throw Error("the simulator at " + events.peer() + " " + lumetra::kEventSlotsTaken);
      }
      // By now both flags have been gathered from the recorded events, and they decide whether
      // this close was the end of the run or the simulator's sudden death. The recording is kept
      // in either case.
      if (stopped_without_end(run_info, ended)) {
        reason = "simulator stopped";
        status = 1;
      }
      break;
    }
    // Leaves the loop without throwing, so the file is still closed below and the events it holds
    // are reported.
    if (st == lumetra::EventStatus::Lost) {
      std::fprintf(stderr, "lumetra: %s\n", events.error().c_str());
      reason = "connection lost";
      status = 1;
      break;
    }
    try {
      // Written before it is acknowledged: the acknowledgement lets the simulation go on, so an
      // event it has moved past is already with the writer. When the write fails, the loop ends
      // with this event unacknowledged.
      writer.write(msg);
    } catch (const Error& e) {
      // The file holds every message before this one, whole.
      write_error = e.what();
      reason = "write failed";
      status = 1;
      break;
    }
    // The count is 1 just after the first event was written, and at no other time.
    if (writer.messages() == 1) first = msg.header.time;
    last = msg.header.time;
    // Once set, both flags stay set: the run information and the end-of-run event are single
    // messages somewhere in the stream, while the question whether the run ended comes up only
    // when the connection closes.
    run_info = run_info || msg.header.msgType == AM_VARNELRUNINFOEVENT;
    ended = ended || msg.header.msgType == AM_VARNELENDEVENT;
    // A failed acknowledgement means the simulator has gone; the next read
    // tells that apart from a message still on its way.
    (void)events.ack();
  }
  try {
    // Closing can fail as well, since an error may show only when the last data goes out. It
    // therefore counts as a failed write and sets the status.
    writer.close();
  } catch (const Error& e) {
    // The earlier error is the cause, so it is kept, and one from closing is used only when there
    // was none.
    if (write_error.empty()) write_error = e.what();
    reason = "write failed";
    status = 1;
  }
  // Counted by the writer and not by the loop, so an event whose write failed is not included.
  const std::string kept = events_text(writer.messages(), first, last);
  if (!write_error.empty()) {
    std::fprintf(stderr, "lumetra: %s; %s keeps %s\n", write_error.c_str(), path.c_str(), kept.c_str());
  } else if (std::strcmp(reason, "simulator stopped") == 0) {
    // `reason` is a C string, so its characters are compared; comparing the pointers of two equal
    // literals would not be dependable.
    std::fprintf(stderr, "lumetra: %s; %s keeps %s\n", kStoppedWithoutEnd, path.c_str(), kept.c_str());
  }
  // Reached with no events after a Ctrl-C or a loss before the first one, or when the first write
  // failed. `first` and `last` are still 0 then, so no times are printed.
  if (writer.messages() == 0) {
    std::printf("Recorded no events in %s (%s).\n", path.c_str(), reason);
  } else {
    std::printf("Recorded %" PRIu64 " events from %s to %s in %s (%s).\n", writer.messages(),
                lumetra::format_time(first).c_str(), lumetra::format_time(last).c_str(), path.c_str(), reason);
  }
  std::fflush(stdout);
  return status;
}

// ---------------------------------------------------------------------------
// stats

std::optional<double> window_option(const Subcommand& sub, const Parsed& p, const char* option) {
  // An absent option gives nullopt, which leaves that side of the window open; 0 would be a real
  // limit.
  const std::string* v = p.value(option);
  if (v == nullptr) return std::nullopt;
  int64_t ticks = 0;
  if (!lumetra::parse_seconds(*v, ticks)) {
    usage_error(sub, std::string(option) + " must be a number of seconds, 0 or more, not \"" + v->substr(0, 64) +
                         "\"");
  }
  // The text is read into whole simulator ticks and only then turned back into seconds, the unit
  // set_window takes. A limit therefore falls on a tick.
  return static_cast<double>(ticks) / lumetra::TICKS_PER_SECOND;
}

int run_stats(const Subcommand& sub, const Parsed& p) {
  // All option checks come before the events are opened. With -gui a connection starts the run,
  // and a bad command line should not cost one.
  if (p.has("--csv") && p.has("--json")) usage_error(sub, "--csv and --json exclude each other");
  const std::optional<double> since = window_option(sub, p, "--since");
  const std::optional<double> until = window_option(sub, p, "--until");
  // Equal limits are refused too: the window includes its start but not its end, so from 10 to 10
  // holds nothing. Both options are known to be present here, which makes the two dereferences
  // below valid.
  if (since && until && *since >= *until) {
    usage_error(sub, "--since " + *p.value("--since") + " must come before --until " + *p.value("--until"));
  }
  lumetra::RunStats stats;
  // Must come before the first add(), since readings are judged against the window as they are
  // taken in.
  stats.set_window(since, until);
  if (const std::string* from = p.value("--from")) {
    stats.set_source("recording " + *from);
  } else {
    // Needed only to name the source in the provenance. consume_events works the port out again
    // from the same options, so the two agree.
    const int port = port_option(sub, p, "--event-port", "VARNEL_EVENT_PORT", lumetra::kDefaultEventPort);
    stats.set_source("simulator 127.0.0.1:" + std::to_string(port));
  }
  // Returns normally after a source that failed midway, so the figures for the events up to that
  // point are still printed and the failure shows in the status.
  const Consumed c = consume_events(sub, p, [&](const lumetra::EventMessage& msg) { stats.add(msg); });
  std::string out;
  if (p.has("--links")) {
    // Without --csv or --json the table is printed; the two were found to exclude each other
    // above, so the order of these tests does not matter.
    out = p.has("--csv") ? stats.links_csv() : p.has("--json") ? stats.links_json() : stats.links_table();
  } else {
    out = p.has("--csv") ? stats.csv() : p.has("--json") ? stats.json() : stats.table();
  }
  std::fputs(out.c_str(), stdout);
  // Only the table gets this closing line. In the other two forms it would break the parser that
  // reads them.
  if (!p.has("--csv") && !p.has("--json")) {
    std::printf("%" PRIu64 " events (%s).\n", c.events, c.reason.c_str());
  }
  std::fflush(stdout);
  // The table says it in place of its rows; CSV and JSON keep their rows
  // of zeros for the scripts that read them.
  if ((p.has("--csv") || p.has("--json")) && !stats.saw_readings()) {
    std::fprintf(stderr, "lumetra: %s\n", lumetra::RunStats::kNoReadings);
  }
  // A remark on standard error that leaves the exit status alone: Ctrl-C also ends the events
  // early, and that is an ordinary way to stop.
  if (!stats.provenance().ended()) {
    std::fprintf(stderr, "lumetra: the events hold no end of the run: the run may have been cut short\n");
  }
  return c.status;
}

// ---------------------------------------------------------------------------
// energy

int run_energy(const Subcommand& sub, const Parsed& p) {
  // Handled before any other option is looked at, since it needs neither a simulator nor a file
  // and ignores the rest of the command line.
  if (p.has("--print-model")) {
    std::fputs(lumetra::EnergyModel::default_text().c_str(), stdout);
    return 0;
  }
  if (p.has("--csv") && p.has("--json")) usage_error(sub, "--csv and --json exclude each other");
  const std::string* log = p.value("--log");
  // Each names a source of its own, and only one source is read. Without either, the events come
  // from the simulator.
  if (log != nullptr && p.value("--from") != nullptr) usage_error(sub, "--log and --from exclude each other");
  if (log != nullptr && log->empty()) usage_error(sub, "--log needs a file name");
  lumetra::EnergyModel model = lumetra::EnergyModel::defaults();
  // The model is complete before the account is made and before a connection starts a run. Without
  // --model the built-in figures stay.
  if (const std::string* m = p.value("--model")) {
    if (m->empty()) usage_error(sub, "--model needs a file name");
    model = lumetra::EnergyModel::load(*m);
  }
  lumetra::EnergyAccount account(model);
  if (const std::string* u = p.value("--until")) {
    int64_t ticks = 0;
    if (!lumetra::parse_seconds(*u, ticks)) {
      usage_error(sub, "--until must be a number of seconds, 0 or more, not \"" + u->substr(0, 64) + "\"");
    }
    // Handed over in ticks, unlike the window of stats, which takes seconds. It is set before the
    // first line is fed in.
    account.set_until(ticks);
  }
  std::string source;
  int status = 0;
  if (log != nullptr) {
    std::ifstream in(*log, std::ios::binary);
    // errno is read at once in building the message, before another call can change it.
    if (!in) throw Error("cannot read " + *log + ": " + std::strerror(errno));
    std::string warnings;
    account.provenance().set_source("log " + *log);
    // The log is read to its end in one call. Its warnings are collected in a string and printed
    // afterwards, and the status stays 0 in spite of them.
    const uint64_t lines = lumetra::feed_log(account, in, *log, warnings);
    std::fputs(warnings.c_str(), stderr);
    source = std::to_string(lines) + " lines of " + *log;
  } else {
    const std::string* from = p.value("--from");
    account.provenance().set_source(
        from != nullptr ? "recording " + *from
                        : "simulator 127.0.0.1:" + std::to_string(port_option(sub, p, "--event-port", "VARNEL_EVENT_PORT",
                                                                               lumetra::kDefaultEventPort)));
    const Consumed c = consume_events(sub, p, [&](const lumetra::EventMessage& msg) { account.add_event(msg); });
    source = std::to_string(c.events) + " events (" + c.reason + ")";
    status = c.status;
    // Said only of recordings that hold events. For a live run the reason in the closing line
    // already tells how it ended.
    if (from != nullptr && c.events > 0 && !account.provenance().ended()) {
      std::fprintf(stderr,
                   "lumetra: %s has no end-of-run event: the run was killed or crashed, or the recording was cut "
                   "off; the figures cover only what it holds\n",
                   from->c_str());
    }
  }
  // Without power lines all figures would be zero and look like a result, so this is an error. The
  // message uses `source`, which both branches above have filled in, to say where the lines were
  // looked for.
  if (account.power_lines() == 0) {
    throw Error("no power-state lines in " + source + ": run the simulator with -p and DBG=power (or DBG unset)");
  }
  const std::string out = p.has("--csv") ? account.csv() : p.has("--json") ? account.json() : account.table();
  std::fputs(out.c_str(), stdout);
  if (!p.has("--csv") && !p.has("--json")) {
    std::printf("%" PRIu64 " power lines in %s.\n", account.power_lines(), source.c_str());
  }
  std::fflush(stdout);
  return status;
}

// ---------------------------------------------------------------------------
// pcap

int run_pcap(const Subcommand& sub, const Parsed& p) {
  const std::string& path = p.positional[0];
  if (path.empty()) usage_error(sub, "the file name is empty");
  const bool serial = p.has("--serial");
  // The file comes first, as for record: with -gui the connection starts the
  // run, which should not happen for a capture that cannot be written. An
  // existing file is emptied only once the first event has arrived.
  lumetra::PcapWriter writer(path, p.has("--force"));
  bool started = false;
  Consumed c;
  try {
    c = consume_events(sub, p, [&](const lumetra::EventMessage& msg) {
      // The flag is set only after start() has returned. If start() throws, the handler below
      // still sees `started` as false and discards the file.
      if (!started) writer.start();
      started = true;
      writer.write(msg, serial);
    });
  } catch (const Error&) {
    // A failure before the first event takes the file back; after it, the packets captured so far
    // are worth keeping, so the file stays.
    if (!started) writer.discard();
    throw;
  }
  // This can only be a live simulator that closed at once, since a recording without events ends
  // with the reason "end of recording". As in record, it is an error and leaves no capture.
  if (c.events == 0 && c.reason == "end of simulation") {
    writer.discard();
    throw Error(std::string("the simulator ") + lumetra::kEventSlotsTaken);
  }
  // Reached without a start after an empty recording, or after Ctrl-C before the first event. The
  // file is begun here so that it is still a proper capture, only without packets.
  if (!started) writer.start();
  writer.close();
  // Gives "1 radio packet" but "0 radio packets" and "2 radio packets".
  const auto count = [](uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + " packet" + (n == 1 ? "" : "s");
  };
  std::string what = count(writer.radio(), "radio");
  if (serial) what += " and " + count(writer.serial(), "serial");
  // A run can have events but no packets; the writer then has no first or last time to print.
  if (writer.packets() == 0) {
    std::printf("Captured no packets in %s (%s).\n", path.c_str(), c.reason.c_str());
  } else {
    std::printf("Captured %s from %s to %s in %s (%s).\n", what.c_str(), lumetra::format_time(writer.first()).c_str(),
                lumetra::format_time(writer.last()).c_str(), path.c_str(), c.reason.c_str());
  }
  std::fflush(stdout);
  return c.status;
}

// ---------------------------------------------------------------------------
// serve

int run_serve(const Subcommand& sub, const Parsed& p) {
  lumetra::ServeOptions o;
  if (const std::string* v = p.value("--http-port")) {
    // The number is written straight into the options; when --http-port is absent, the default
    // that ServeOptions brings stays.
    if (!lumetra::parse_port(*v, o.http_port)) usage_error(sub, "--http-port must be a port from 1 to 65535");
  }
  o.command_port = port_option(sub, p, "--command-port", "VARNEL_COMMAND_PORT", lumetra::kDefaultCommandPort);
  o.event_port = port_option(sub, p, "--event-port", "VARNEL_EVENT_PORT", lumetra::kDefaultEventPort);
  // Pairs each option with the field it fills, so the four file options share one check. An empty
  // name is refused because an empty field means "not given", as the test of web_dir below shows.
  for (const auto& [option, field] : {std::pair{"--topology", &o.topology}, std::pair{"--positions", &o.positions},
                                      std::pair{"--replay", &o.replay}, std::pair{"--web", &o.web_dir}}) {
    if (const std::string* v = p.value(option)) {
      if (v->empty()) usage_error(sub, std::string(option) + " needs a file name");
      *field = *v;
    }
  }
  // LUMETRA_WEB_DIR is a macro set by the build, so without --web the page's files are looked for
  // where this build has them.
  if (o.web_dir.empty()) o.web_dir = LUMETRA_WEB_DIR;
  o.token = !p.has("--no-token");
  // Blocked before any thread starts, so that every thread inherits it and
  // the server's signal thread alone takes Ctrl-C and SIGTERM.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  return lumetra::serve(o);
}

// ---------------------------------------------------------------------------
// Simulator commands

int run_on_off(const Subcommand& sub, const Parsed& p) {
  const uint16_t mote = mote_argument(sub, p.positional[0]);
  CommandClient c = command_client(sub, p);
  // One function serves both rows of the table; the name of the row decides whether the mote is
  // turned on or off.
  std::printf("%s\n", lumetra::turn_mote(c, mote, std::strcmp(sub.name, "on") == 0).c_str());
  return 0;
}

int run_rate(const Subcommand& sub, const Parsed& p) {
  // In thousandths, as the simulator takes it: "0.5" becomes 500, and the limit 4294967.295 is the
  // largest uint32_t, 4294967295.
  uint32_t rate = 0;
  if (!lumetra::parse_rate(p.positional[0], rate)) {
    usage_error(sub, "the rate must be a number from 0.001 to 4294967.295, not \"" + p.positional[0].substr(0, 64) +
                         "\"");
  }
  CommandClient c = command_client(sub, p);
  std::printf("%s\n", lumetra::set_rate(c, rate).c_str());
  return 0;
}

int run_adc(const Subcommand& sub, const Parsed& p) {
  const uint16_t mote = mote_argument(sub, p.positional[0]);
  const auto port = static_cast<uint8_t>(number_argument(sub, p.positional[1], 255, "the ADC port"));
  // The word `random` and the number 65535 mean the same, so 65534 is the largest value that can
  // be fixed. The bounds given to number_argument keep both casts in this function lossless.
  const uint16_t value = p.positional[2] == "random"
                             ? 65535
                             : static_cast<uint16_t>(number_argument(sub, p.positional[2], 65535, "the value"));
  CommandClient c = command_client(sub, p);
  std::printf("%s\n", lumetra::set_adc(c, mote, port, value).c_str());
  return 0;
}

int run_link(const Subcommand& sub, const Parsed& p) {
  // The link is directed, from the first mote to the second. Setting both directions takes two
  // commands with the motes swapped.
  const uint16_t from = mote_argument(sub, p.positional[0]);
  const uint16_t to = mote_argument(sub, p.positional[1]);
  uint32_t scaled = 0;
  if (!lumetra::parse_probability(p.positional[2], scaled)) {
    usage_error(sub, "the probability must be a number from 0 to 1, not \"" + p.positional[2].substr(0, 64) + "\"");
  }
  CommandClient c = command_client(sub, p);
  std::printf("%s\n", lumetra::set_link(c, from, to, scaled).c_str());
  return 0;
}

// The names come from the simulator's own table, which ends with an entry whose name is null. A
// mode added there shows up in the help without a change here.
std::string dbg_help() {
  std::string h = kDbgHelp;
  for (const dbg_mode* m = dbg_nametab; m->d_name != nullptr; ++m) h += std::string(" ") + m->d_name;
  return h + "\n\nOptions:\n";
}

int run_dbg(const Subcommand& sub, const Parsed& p) {
  uint64_t mask = 0;
  std::string unknown;
  // A failure has two kinds, told apart by `unknown`: empty when the list names no mode, otherwise
  // the name that was not recognised.
  if (!lumetra::parse_dbg_modes(p.positional[0], mask, unknown)) {
    if (unknown.empty()) usage_error(sub, "no debug mode given (`none` switches all off)");
    usage_error(sub, "unknown debug mode \"" + unknown.substr(0, 64) + "\"");
  }
  CommandClient c = command_client(sub, p);
  // The mask is worked out completely on this side and replaces the simulator's. A list such as
  // "-radio" alone therefore takes a mode away from an empty set, not from the modes now in force.
  std::printf("%s\n", lumetra::set_dbg(c, mask).c_str());
  return 0;
}

int run_var(const Subcommand& sub, const Parsed& p) {
  const uint16_t mote = mote_argument(sub, p.positional[0]);
  const std::string& name = p.positional[1];
  lumetra::NumberFormat format;
  format.is_signed = p.has("--signed");
  format.hex = p.has("--hex");
  if (const std::string* w = p.value("--width")) {
    // Compared as text, so only these four exact spellings pass ("04" does not) and the std::stoi
    // below cannot throw.
    if (*w != "1" && *w != "2" && *w != "4" && *w != "8") usage_error(sub, "--width must be 1, 2, 4 or 8");
    format.width = static_cast<unsigned>(std::stoi(*w));
  }
  // Checked before the connection is made, like every argument of the simulator commands.
  if (name.empty() || name.size() > 255) usage_error(sub, "a variable name has 1 to 255 characters");
  CommandClient c = command_client(sub, p);
  const std::vector<uint8_t> bytes = lumetra::read_variable(c, mote, name);
  // fputs adds no newline of its own, so the line ends have to come from format_numbers.
  std::fputs(lumetra::format_numbers(bytes, format).c_str(), stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Flooded application commands

int run_any_flood(const Subcommand& sub, const Parsed& p) {
  // The subcommand's name selects the message type. A new flood command needs an entry here as
  // well as a row in kSubcommands: without it at() throws, and main reports that with status 1.
  static const std::map<std::string, uint8_t> types = {
      {"sleep", QUORL_TYPE_SLEEP}, {"wakeup", QUORL_TYPE_WAKEUP}, {"setrate", QUORL_TYPE_SETRATE},
      {"focus", QUORL_TYPE_FOCUS}, {"unfocus", QUORL_TYPE_UNFOCUS}};
  lumetra::FloodCommand f;
  f.type = types.at(sub.name);
  if (f.type == QUORL_TYPE_SETRATE) {
    // The whole 32-bit range is accepted as a number, so that a value that would stop the sampling
    // gets the explanation below and not just a range error.
    f.argument = static_cast<uint32_t>(number_argument(sub, p.positional[0], UINT32_MAX, "the rate in timer ticks"));
    // For example, `setrate 2` is refused here but sent with --force. The check comes before the
    // state file and the connection are touched, so a refusal uses up no sequence number.
    if (lumetra::stops_sampling(f.argument) && !p.has("--force")) {
      usage_error(sub, "setrate " + std::to_string(f.argument) +
                           " would stop sampling on every mote that obeys it, until a setrate from 3 to 2147483392 "
                           "or a sleep and a wakeup; add --force to send it anyway");
    }
  } else if (f.type == QUORL_TYPE_FOCUS) {
    // The mote to focus on travels as the command's argument. It is not the mote the packet is
    // injected into, which --mote sets.
    f.argument = mote_argument(sub, p.positional[0]);
  }
  if (p.value("--mote") != nullptr) f.mote = mote_argument(sub, *p.value("--mote"));
  if (const std::string* s = p.value("--seqno")) {
    uint64_t v = 0;
    // 0 is refused because a mote obeys only a number greater than its count of accepted floods,
    // and that count starts at 0: no mote would ever obey it.
    if (!lumetra::parse_uint(*s, lumetra::kMaxSeqno, v) || v == 0) usage_error(sub, "--seqno must be from 1 to 32767");
    f.seqno = static_cast<int32_t>(v);
  }
  const int port = port_option(sub, p, "--command-port", "VARNEL_COMMAND_PORT", lumetra::kDefaultCommandPort);
  std::optional<lumetra::SeqnoFile> state;
  // Opened before the connection, so trouble with the state file comes up before a command is
  // sent. The second argument tells whether the user gave a number, in which case the remembered
  // one is not needed to choose it.
  lumetra::open_seqno_state(state, f.seqno.has_value());
  CommandClient c(Connection::to_simulator(port, "command"));
  // The port goes along because the remembered number belongs to one simulation run, and a
  // different command port is one of the signs of a new run.
  std::printf("%s\n", lumetra::send_flood(c, port, state, f).c_str());
  return 0;
}

// Shared by all five flood rows of the table, so an option added here is accepted by each of them
// and belongs in kFloodHelpTail too.
const std::set<std::string> kFloodOptions = {"--mote", "--seqno"};

// The flood helps are strings put together at start-up, and kSubcommands keeps only their c_str().
// They must be defined above the table, as objects in one source file are initialised in order of
// definition, and must not change afterwards.
const std::string kSleepHelp = std::string("Usage: lumetra sleep [--mote N] [--seqno N]\n\n"
                                           "Floods the sleep command: every mote stops sampling until a wakeup.\n") +
                               kFloodHelpTail;
const std::string kWakeupHelp = std::string("Usage: lumetra wakeup [--mote N] [--seqno N]\n\n"
                                            "Floods the wakeup command: sleeping motes sample again at the initial\n"
                                            "rate (2048 timer ticks, about 2 s), unfocused; others are unaffected.\n") +
                                kFloodHelpTail;
// The limits in this text also stand in the message of run_any_flood, while the decision is made
// by stops_sampling(); the three have to agree.
const std::string kSetrateHelp =
    std::string("Usage: lumetra setrate TICKS [--force] [--mote N] [--seqno N]\n\n"
                "Floods the set-rate command: every mote samples every TICKS timer ticks\n"
                "(1024 a second; the initial rate is 2048).\n"
                "\n"
                "The motes' timers take no interval below 3 ticks or above 2147483392 (about\n"
                "24 days): TICKS of 0, 1 or 2, or above 2147483392, stops the sampling of\n"
                "every mote that obeys it until a setrate from 3 to 2147483392 (or a sleep\n"
                "and a wakeup: a wakeup restarts only motes that sleep). lumetra refuses such\n"
                "a TICKS unless --force is given.\n") +
    kFloodHelpTail + "  --force                send such a TICKS all the same\n";
const std::string kFocusHelp = std::string("Usage: lumetra focus N [--mote M] [--seqno S]\n\n"
                                           "Floods the focus command: mote N samples every 1000 timer ticks and\n"
                                           "chirps its sounder; the other motes sample every 1000 ticks too.\n") +
                               kFloodHelpTail;
const std::string kUnfocusHelp = std::string("Usage: lumetra unfocus [--mote N] [--seqno N]\n\n"
                                             "Floods the unfocus command: every mote returns to its own rate.\n") +
                                 kFloodHelpTail;

// Held in an object of its own because the table stores a bare pointer: the c_str() of
// dbg_help()'s temporary result would dangle as soon as the row was built.
const std::string kDbgHelpText = dbg_help();

// Each row gives the name, the help, the exact number of arguments, the flags, the options with a
// value and the function. The order of the rows has no effect, since run() looks for an exact name
// and the names differ.
const Subcommand kSubcommands[] = {
    {"watch", kWatchHelp, 0, {"--json", "--debug", "--radio", "--serial", "--adc", "--leds", "--all"}, {}, run_watch},
    {"record", kRecordHelp, 1, {"--force"}, {}, run_record},
    {"serve", kServeHelp, 0, {"--no-token"}, {"--http-port", "--topology", "--positions", "--replay", "--web"}, run_serve},
    {"stats", kStatsHelp, 0, {"--csv", "--json", "--links"}, {"--from", "--since", "--until"}, run_stats},
    {"pcap", kPcapHelp, 1, {"--serial", "--force"}, {"--from"}, run_pcap},
    {"energy", kEnergyHelp, 0, {"--csv", "--json", "--print-model"}, {"--from", "--log", "--model", "--until"},
     run_energy},
    {"on", kOnHelp, 1, {}, {}, run_on_off},
    {"off", kOffHelp, 1, {}, {}, run_on_off},
    {"rate", kRateHelp, 1, {}, {}, run_rate},
    {"adc", kAdcHelp, 3, {}, {}, run_adc},
    {"link", kLinkHelp, 3, {}, {}, run_link},
    {"dbg", kDbgHelpText.c_str(), 1, {}, {}, run_dbg},
    {"var", kVarHelp, 2, {"--signed", "--hex"}, {"--width"}, run_var},
    {"sleep", kSleepHelp.c_str(), 0, {}, kFloodOptions, run_any_flood},
    {"wakeup", kWakeupHelp.c_str(), 0, {}, kFloodOptions, run_any_flood},
    {"setrate", kSetrateHelp.c_str(), 1, {"--force"}, kFloodOptions, run_any_flood},
    {"focus", kFocusHelp.c_str(), 1, {}, kFloodOptions, run_any_flood},
    {"unfocus", kUnfocusHelp.c_str(), 0, {}, kFloodOptions, run_any_flood},
};

// Finds the subcommand, parses the rest for it and returns the exit status. Mistakes leave as
// exceptions, which main turns into a message.
int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kMainHelp, stderr);
    return 2;
  }
  const std::string& name = args[0];
  if (name == "-h" || name == "--help" || name == "help") {
    // `lumetra help stats` is run again as `lumetra stats --help`, and words after the second are
    // ignored. `help help` becomes `help --help` and then `--help --help`, which prints the main
    // help, so the recursion ends.
    if (args.size() > 1 && name == "help") return run({args[1], "--help"});
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  for (const Subcommand& sub : kSubcommands) {
    if (name != sub.name) continue;
    const Parsed p = parse_arguments(sub, std::vector<std::string>(args.begin() + 1, args.end()));
    // Comes before the count of arguments is checked, so that `lumetra record --help` works
    // without a FILE.
    if (p.has("--help")) {
      std::fputs(sub.help, stdout);
      std::fputs(kPortsHelp, stdout);
      return 0;
    }
    // The count must match exactly; an extra word is as much an error as a missing one. The run_
    // functions rely on it when they use p.positional[0] and the following ones.
    if (p.positional.size() != sub.positional) {
      usage_error(sub, name + " takes " + std::to_string(sub.positional) + " argument" +
                           (sub.positional == 1 ? "" : "s") + ", not " + std::to_string(p.positional.size()));
    }
    return sub.run(sub, p);
  }
  // Reached only when no row has the name, as the loop returns from the first match.
  throw UsageError("unknown subcommand \"" + name.substr(0, 64) + "\" (see lumetra --help)");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Only the arguments are passed on, without the program's name. Everything runs inside the try
    // block, so errors from all subcommands end as one line on standard error.
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Error& e) {
    std::fprintf(stderr, "lumetra: %s\n", e.what());
    // The error brings its own exit status, so a bad command line can end with another status than
    // a simulator that cannot be reached.
    return e.status();
  } catch (const std::exception& e) {
    // Catches what the standard library throws, such as a failed allocation or the at() in
    // run_any_flood, and gives it the general failure status.
    std::fprintf(stderr, "lumetra: %s\n", e.what());
    return 1;
  }
}
