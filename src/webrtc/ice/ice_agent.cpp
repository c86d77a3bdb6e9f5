/*
 * Wraps a libnice agent with one stream, in the controlled role and UDP only, run on the given
 * GLib context. Signal handlers turn libnice events into the Callbacks and record remote addresses
 * proven by checks in verified_. set_remote filters and deduplicates the offer's candidates before
 * handing them over. gather starts libnice's gathering and, when a server is given, a discovery of
 * its own; gathering done is reported once, after libnice's is done and no discovery is pending.
 * Datagrams go out through nice_agent_send, and the selected socket can be borrowed or duplicated
 * for sending past the agent.
 */
#include "webrtc/ice/ice_agent.h"

#include <fcntl.h>

namespace vt::webrtc {
namespace {

// The size check comes first so the subtraction cannot wrap when the suffix is longer than the
// text.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The address token (5th) of a "candidate:" value.
std::string candidate_field(const std::string& line, int index) {
  std::size_t pos = 0;
  for (int i = 0; i < index; ++i) {
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return {};
    ++pos;
  }
  // For the last token, find gives npos and substr takes the rest of the line.
  return line.substr(pos, line.find(' ', pos) - pos);
}

// Takes `candidate` into `list` unless it has the address and port of one there; of two such, the
// higher priority stays (pairs of the same addresses are redundant, RFC 8445 6.1.2.4). A browser
// offers its address twice when its STUN server sees it unchanged (typ host and typ srflx), and
// libnice pairs both: when its own check of the host pair is answered before the browser
// nominates, it files the success under the twin pair, the nomination never completes and ICE
// fails after its 5 s wait.
void add_unless_redundant(GSList*& list, NiceCandidate* candidate) {
  for (GSList* item = list; item; item = item->next) {
    auto* kept = static_cast<NiceCandidate*>(item->data);
    if (kept->transport != candidate->transport || !nice_address_equal(&kept->addr, &candidate->addr)) continue;
    // On equal priority the one already kept stays.
    if (candidate->priority > kept->priority) {
      // The winner takes the kept slot and the loser is freed below, so the list owns exactly one
      // candidate per address and transport.
      item->data = candidate;
      candidate = kept;
    }
    nice_candidate_free(candidate);
    return;
  }
  // Prepending reverses the offer's order in the list.
  list = g_slist_prepend(list, candidate);
}

std::optional<PeerAddress> udp_address_of(const NiceCandidate& candidate) {
  // Non-UDP candidates give no address.
  if (candidate.transport != NICE_CANDIDATE_TRANSPORT_UDP) return std::nullopt;
  sockaddr_storage address{};
  nice_address_copy_to_sockaddr(&candidate.addr, reinterpret_cast<sockaddr*>(&address));
  return peer_address_of(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace

Result<std::unique_ptr<IceAgent>> IceAgent::create(GMainContext* context, Callbacks callbacks) {
  std::unique_ptr<IceAgent> self(new IceAgent());
  self->context_ = context;
  self->callbacks_ = std::move(callbacks);
  // Created on the caller's context, so its signals and received datagrams arrive on that
  // context's thread.
  self->agent_ = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
  // An early failure return destroys self, and the destructor copes with a missing agent_ or a
  // zero stream_.
  if (!self->agent_) return fail("cannot create the ICE agent");
  g_object_set(self->agent_, "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  self->stream_ = nice_agent_add_stream(self->agent_, 1);
  if (self->stream_ == 0) return fail("cannot add the ICE stream");
  // Each handler gets the raw pointer; the destructor disconnects them by that pointer before
  // dropping the agent.
  g_signal_connect(self->agent_, "candidate-gathering-done", G_CALLBACK(on_gathering_done_signal), self.get());
  g_signal_connect(self->agent_, "component-state-changed", G_CALLBACK(on_state_signal), self.get());
  g_signal_connect(self->agent_, "new-selected-pair-full", G_CALLBACK(on_selected_pair_signal), self.get());
  g_signal_connect(self->agent_, "new-remote-candidate-full", G_CALLBACK(on_remote_candidate_signal), self.get());
  nice_agent_attach_recv(self->agent_, self->stream_, kComponent, context, on_receive, self.get());
  return self;
}

IceAgent::~IceAgent() {
  // The discovery goes first, before the agent it sits beside.
  reflexive_discovery_.reset();
  if (!agent_) return;
  // Detaching the receive callback and disconnecting the handlers before the unref keeps libnice
  // from calling into this object while it is destroyed.
  if (stream_) nice_agent_attach_recv(agent_, stream_, kComponent, context_, nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  g_object_unref(agent_);
}

void IceAgent::on_gathering_done_signal(NiceAgent*, guint, gpointer self) {
  auto* agent = static_cast<IceAgent*>(self);
  agent->libnice_gathering_done_ = true;
  agent->report_gathering_done_when_complete();
}

void IceAgent::report_gathering_done_when_complete() {
  // The flag makes a second call a no-op when both libnice's signal and the end of discovery
  // arrive.
  if (!libnice_gathering_done_ || reflexive_pending_ || gathering_done_reported_) return;
  gathering_done_reported_ = true;
  callbacks_.on_gathering_done();
}

void IceAgent::on_state_signal(NiceAgent*, guint, guint, guint state, gpointer self) {
  static_cast<IceAgent*>(self)->callbacks_.on_state(static_cast<NiceComponentState>(state));
}

void IceAgent::on_receive(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self) {
  static_cast<IceAgent*>(self)->callbacks_.on_datagram({reinterpret_cast<const std::uint8_t*>(data), length});
}

void IceAgent::on_selected_pair_signal(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate* remote,
                                       gpointer self) {
  // A pair is selected only once our check on it was answered with the peer's credentials.
  if (auto address = udp_address_of(*remote)) static_cast<IceAgent*>(self)->verified_.add_selected(*address);
}

void IceAgent::on_remote_candidate_signal(NiceAgent*, NiceCandidate* remote, gpointer self) {
  // Candidates learnt from the network rather than the offer are the sources of checks whose
  // integrity held under our password.
  if (remote->type != NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) return;
  if (auto address = udp_address_of(*remote)) static_cast<IceAgent*>(self)->verified_.add_checked(*address);
}

Status IceAgent::set_remote(const std::string& ufrag, const std::string& pwd,
                            const std::vector<std::string>& candidates) {
  // On failure nothing is passed to libnice.
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
    return fail("cannot set the remote ICE credentials");
  }
  GSList* list = nullptr;
  for (const auto& line : candidates) {
    const std::string transport = candidate_field(line, 2);
    // Candidates with a .local host name and those whose transport is not udp (matched
    // case-insensitively, so "UDP" passes) never reach the parser.
    if (ends_with(candidate_field(line, 4), ".local") || g_ascii_strcasecmp(transport.c_str(), "udp") != 0) continue;
    // The parser is given the attribute form, with its a= prefix.
    const std::string sdp = "a=" + line;
    if (NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, sdp.c_str())) {
      // Only component kComponent is kept; candidates for any other component are freed at once.
      if (c->component_id == kComponent) {
        add_unless_redundant(list, c);
      } else {
        nice_candidate_free(c);
      }
    }
  }
  // With nothing left after filtering, libnice is given no list, yet the call still succeeds.
  if (list) nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
  // The list and every candidate left in it are freed here either way.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return {};
}

Status IceAgent::gather(const std::optional<PortRange>& ports,
                        const std::optional<ServerReflexiveDiscovery::Endpoint>& server) {
  if (ports) nice_agent_set_port_range(agent_, stream_, kComponent, ports->min, ports->max);
  // libnice is given no STUN server: its discovery would only wait (see server_reflexive_discovery.h).
  // libnice may report its gathering done from within gather_candidates: hold it back until then.
  reflexive_pending_ = server.has_value();
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    // Cleared on failure so no pending discovery lingers.
    reflexive_pending_ = false;
    return fail(ports ? fmt::format("ICE gathering failed (no free UDP port in {}..{} on every local address)",
                                    ports->min, ports->max)
                      : std::string("ICE gathering failed"));
  }
  // Discovery starts only after gathering succeeded.
  if (server) discover_server_reflexive(*server);
  return {};
}

IceAgent::Credentials IceAgent::local_credentials() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  // A null output becomes an empty string; g_free ignores null.
  Credentials out{ufrag ? ufrag : "", pwd ? pwd : ""};
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::vector<IceAgent::LocalCandidate> IceAgent::local_candidates() const {
  std::vector<LocalCandidate> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, kComponent);
  for (GSList* item = list; item; item = item->next) {
    auto* c = static_cast<NiceCandidate*>(item->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c);
    if (!sdp) continue;
    LocalCandidate lc;
    // The a= prefix is dropped so the line has the same candidate: form as those in the offer; the
    // text is copied before g_free.
    lc.line = g_str_has_prefix(sdp, "a=") ? sdp + 2 : sdp;
    g_free(sdp);
    lc.host = c->type == NICE_CANDIDATE_TYPE_HOST;
    char address[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&c->addr, address);
    lc.address = address;
    lc.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
    out.push_back(std::move(lc));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // The own server-reflexive lines follow libnice's.
  out.insert(out.end(), reflexive_candidates_.begin(), reflexive_candidates_.end());
  return out;
}

void IceAgent::send(std::span<const std::uint8_t> datagram) {
  nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(datagram.size()),
                  reinterpret_cast<const gchar*>(datagram.data()));
}

void IceAgent::send_to_verified_addresses(std::span<const std::uint8_t> datagram) {
  // The agent's path comes first; with no selected pair, or a relayed one without a socket, that
  // is the only copy.
  send(datagram);
  NiceCandidate* local = nullptr;
  NiceCandidate* selected = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_, kComponent, &local, &selected) || !selected) return;
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, kComponent);  // none when relayed
  if (!socket) return;
  const int fd = g_socket_get_fd(socket);
  const auto selected_address = udp_address_of(*selected);
  for (const auto& to : verified_.all()) {
    // Every other verified address gets the datagram from the selected pair's socket, past the
    // agent.
    if (selected_address && to == *selected_address) continue;  // send() took it there
    send_datagram_to(fd, datagram, to);
  }
  g_object_unref(socket);
}

int IceAgent::duplicate_selected_socket() const {
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, kComponent);  // none when relayed
  if (!socket) return -1;
  // The duplicate is close-on-exec, takes the lowest free descriptor, and belongs to the caller,
  // who must close it. The result is -1 when relayed or when fcntl fails.
  const int fd = ::fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
  g_object_unref(socket);
  return fd;
}

std::optional<UdpPath> IceAgent::selected_udp_path() const {
  const auto state = nice_agent_get_component_state(agent_, stream_, kComponent);
  // Before a pair is connected there is no path to hand out.
  if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY) return std::nullopt;
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!nice_agent_get_selected_pair(agent_, stream_, kComponent, &local, &remote) || !remote) return std::nullopt;
  UdpPath path;
  nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&path.remote));
  // The length follows the address family the copy wrote.
  path.remote_length = path.remote.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, kComponent);  // none when relayed
  if (!socket) return std::nullopt;
  // Unlike duplicate_selected_socket, this descriptor is the agent's own, so the caller must not
  // close it.
  path.fd = g_socket_get_fd(socket);
  g_object_unref(socket);  // the agent keeps its own reference
  return path;
}

}  // namespace vt::webrtc
