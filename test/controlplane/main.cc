// controlplane-server: the local control plane as a process, for the local
// demo. It makes a fresh certificate chain, writes the root CA to
// <dir>/ca.pem, serves on 127.0.0.1 (or --host) and runs until SIGINT or
// SIGTERM.
//
//   controlplane-server --dir DIR [--host IPV4] [--port N] [--feature NAME=VALUE]...
//                       [--intent ID=TYPE=BODYFILE]... [--first-events FILE]
//                       [--counts FILE]
//
// With --first-events it appends to FILE, as they arrive, one line for the
// first ingest event of each event type and resource:
// "<milliseconds since the epoch> <type> <resource>[.<group>]" (for the
// benchmarks that time a sync). With --counts it keeps FILE holding, for
// each event type, resource and namespace, the ingest events received so
// far: "<type> <resource>[.<group>] <namespace or -> <count>", the file
// replaced whole as the counts change (for the benchmarks that wait until
// every change has arrived). On stop it prints each stored intent's phase
// and status body, and how many ingest events arrived with the kind and name
// of the last one.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace {

int Usage() {
  std::cerr << "usage: controlplane-server --dir DIR [--host IPV4] [--port N] "
               "[--feature NAME=VALUE]... "
               "[--intent ID=TYPE=BODYFILE]... [--first-events FILE] [--counts FILE]\n";
  return 2;
}

// "<type> <resource>[.<group>]" of an ingest event.
std::string TypeAndResource(const qalm::agent::v1alpha1::ingest::Event& e) {
  std::string key = qalm::agent::v1alpha1::ingest::EventType_Name(e.event_type()) + " " +
                    e.resource_type().resource();
  if (!e.resource_type().group().empty()) key += "." + e.resource_type().group();
  return key;
}

// The namespace of the object an event carries; "-" when it has none.
std::string NamespaceOf(const qalm::agent::v1alpha1::ingest::Event& e) {
  const nlohmann::json object = nlohmann::json::parse(e.object_json(), nullptr, false);
  if (!object.is_object()) return "-";
  const auto meta = object.find("metadata");
  if (meta == object.end() || !meta->is_object()) return "-";
  const auto ns = meta->find("namespace");
  if (ns == meta->end() || !ns->is_string() || ns->get<std::string>().empty()) return "-";
  return ns->get<std::string>();
}

// Until a signal in `signals` comes, looking every 20 ms: appends each first
// event of a type and resource to `first_events_path`, and keeps the counts
// in `counts_path` (see the header); either path may be empty.
void WriteEvents(const test::controlplane::ControlPlaneServer& server, const sigset_t& signals,
                 const std::string& first_events_path, const std::string& counts_path) {
  std::ofstream first_events;
  if (!first_events_path.empty()) first_events.open(first_events_path, std::ios::app);
  std::set<std::string> seen;
  std::map<std::string, long> counts;
  size_t done = 0;
  const timespec wait{0, 20 * 1000 * 1000};
  while (sigtimedwait(&signals, nullptr, &wait) < 0) {
    const auto events = server.EventsFrom(done);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const auto& request : events) {
      const auto& e = request.event();
      std::string key = TypeAndResource(e);
      if (!first_events_path.empty() && seen.insert(key).second) {
        first_events << now << " " << key << "\n";
      }
      if (!counts_path.empty()) {
        key += " ";
        key += NamespaceOf(e);
        ++counts[key];
      }
    }
    done += events.size();
    first_events.flush();
    if (!counts_path.empty() && !events.empty()) {
      // Replaced whole, so that a reader never sees half of it.
      const std::string next = counts_path + ".next";
      {
        std::ofstream out(next, std::ios::trunc);
        for (const auto& [key, n] : counts) out << key << " " << n << "\n";
      }
      std::rename(next.c_str(), counts_path.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::string first_events;
  std::string counts;
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<qalm::agent::v1alpha1::feature::Feature> features;
  std::vector<qalm::agent::v1alpha1::intent::Intent> intents;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--first-events") {
      first_events = value;
    } else if (arg == "--counts") {
      counts = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      try {
        port = std::stoi(value);
      } catch (...) {
        return Usage();
      }
    } else if (arg == "--feature") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return Usage();
      qalm::agent::v1alpha1::feature::Feature f;
      f.mutable_full_name()->set_name(value.substr(0, eq));
      f.mutable_spec()->set_value(value.substr(eq + 1));
      features.push_back(f);
    } else if (arg == "--intent") {
      auto first = value.find('=');
      auto second = first == std::string::npos ? first : value.find('=', first + 1);
      if (second == std::string::npos) return Usage();
      std::ifstream in(value.substr(second + 1));
      if (!in) {
        std::cerr << "cannot read the body of intent " << value.substr(0, first) << "\n";
        return 1;
      }
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      qalm::agent::v1alpha1::intent::Intent intent;
      intent.mutable_full_name()->set_name(value.substr(0, first));
      intent.mutable_full_name()->set_intent_type(value.substr(first + 1, second - first - 1));
      intent.mutable_spec()->mutable_body()->set_raw(body);
      intents.push_back(std::move(intent));
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();

  // The certificate names the address clients dial.
  auto pki = test::controlplane::GenerateTestPki(
      "controlplane.test",
      host == "127.0.0.1" ? std::vector<std::string>{} : std::vector<std::string>{host});
  if (!pki.ok()) {
    std::cerr << "certificates: " << pki.status().message() << "\n";
    return 1;
  }
  std::ofstream(dir + "/ca.pem") << pki->root.cert_pem;

  // Block the signals before any thread starts so that sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  test::controlplane::ControlPlaneServer server(
      {pki->ServerChainPem(), pki->leaf.key_pem, "", port, host});
  server.SetFeatures(features);
  for (const auto& intent : intents) server.PutIntent(intent);
  auto s = server.Start();
  if (!s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  std::cout << server.address() << " (server name controlplane.test, CA " << dir << "/ca.pem)"
            << std::endl;
  if (first_events.empty() && counts.empty()) {
    int sig = 0;
    sigwait(&signals, &sig);
  } else {
    WriteEvents(server, signals, first_events, counts);
  }
  for (const auto& intent : server.Intents()) {
    std::cout << "intent " << intent.full_name().name() << ": "
              << qalm::agent::v1alpha1::intent::Phase_Name(intent.status().phase())
              << ", status body " << intent.status().body().raw() << std::endl;
  }
  // The last ingest event, as a sample of what the agent streamed.
  const auto events = server.Events();
  std::cout << "ingest: " << events.size() << " events received";
  if (!events.empty()) {
    const auto& e = events.back().event();
    const nlohmann::json object = nlohmann::json::parse(e.object_json(), nullptr, false);
    const nlohmann::json meta =
        object.is_object() ? object.value("metadata", nlohmann::json::object()) : nlohmann::json();
    std::cout << "; the last: " << qalm::agent::v1alpha1::ingest::EventType_Name(e.event_type())
              << " of " << e.resource_type().resource();
    if (meta.is_object()) {
      const std::string ns = meta.value("namespace", "");
      std::cout << " " << (ns.empty() ? "" : ns + "/") << meta.value("name", "");
    }
  }
  std::cout << std::endl;
  server.Stop();
  return 0;
}
