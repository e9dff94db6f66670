#include "platform/kube/client.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "platform/kube/errors.h"
#include "platform/kube/rate_limiter.h"
#include "platform/kube/transport.h"
#include "platform/kube/watch_decode.h"

namespace platform::kube {

namespace {

// See Watch.
constexpr std::chrono::seconds kBookmarkedWatchIdleTimeout{90};

// A page of a listing read item by item that took less than this is quick:
// the next one is asked for while it is read (see ListItems).
constexpr std::chrono::seconds kQuickPage{2};

// The largest answer read whole that is not one object: a list page (500
// typical objects take about 10 MiB; lists of large objects are read item
// by item) or a discovery document (a few MiB in large clusters).
constexpr size_t kMaxWholeBody = 256 << 20;

// The error of an answer with `code` whose body could not be read (too
// long, or cut off): the code's error with the reason as its detail.
Status ErrorOfUnreadBody(int code, const Result<std::string>& body,
                         const std::string& content_type) {
  if (body.ok()) return ErrorFromResponse(code, *body, content_type);
  return ErrorFromResponse(code, std::string(body.status().message()), "text/plain");
}

// RFC 3986 unreserved characters pass; everything else is %XX.
std::string Escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class Query {
 public:
  void Add(const char* key, const std::string& value) {
    if (value.empty()) return;
    out_ += out_.empty() ? '?' : '&';
    out_ += key;
    out_ += '=';
    out_ += Escape(value);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

void AddDryRun(Query& q, const std::vector<std::string>& dry_run) {
  for (const auto& d : dry_run) q.Add("dryRun", d);
}

void AddList(Query& q, const ListOptions& o) {
  q.Add("labelSelector", o.label_selector);
  q.Add("fieldSelector", o.field_selector);
  if (o.limit > 0) q.Add("limit", std::to_string(o.limit));
  q.Add("continue", o.continue_token);
  q.Add("resourceVersion", o.resource_version);
  q.Add("resourceVersionMatch", o.resource_version_match);
  if (o.timeout_seconds) q.Add("timeoutSeconds", std::to_string(*o.timeout_seconds));
}

Json DeleteBody(const DeleteOptions& o) {
  Json b = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  if (o.grace_period_seconds) b["gracePeriodSeconds"] = *o.grace_period_seconds;
  if (o.preconditions) {
    Json p = Json::object();
    if (o.preconditions->uid) p["uid"] = *o.preconditions->uid;
    if (o.preconditions->resource_version)
      p["resourceVersion"] = *o.preconditions->resource_version;
    b["preconditions"] = p;
  }
  if (o.propagation_policy) b["propagationPolicy"] = *o.propagation_policy;
  if (!o.dry_run.empty()) b["dryRun"] = o.dry_run;
  return b;
}

class RestClient;

class RestWatch : public WatchStream {
 public:
  explicit RestWatch(std::unique_ptr<HttpStream> s) : s_(std::move(s)) {}
  Result<std::optional<WatchEvent>> Next() override {
    for (;;) {
      auto line = s_->ReadLine();
      if (!line.ok()) {
        if (line.status().Is(Canceled()) && stopped_) return std::optional<WatchEvent>();
        // Quiet past the bound (see Watch): ended like a watch the server
        // timed out, to be opened again from its resource version.
        if (const auto* t = line.status().Find<TransportError>(); t != nullptr && t->timed_out) {
          return std::optional<WatchEvent>();
        }
        return line.status();
      }
      if (!line->has_value()) return std::optional<WatchEvent>();
      const std::string& text = **line;
      if (text.find_first_not_of(" \r\t") == std::string::npos) continue;
      auto ev = DecodeWatchEvent(text);
      if (!ev.ok()) return ev.status();
      return std::optional<WatchEvent>(std::move(*ev));
    }
  }
  void Stop() override {
    stopped_ = true;
    s_->Cancel();
  }
  // A blank line (the server sends none) makes Next wait for the line
  // after it.
  void WhenReady(std::function<void()> ready) override { s_->WhenReadable(std::move(ready)); }
  void WhenOpened(std::function<void()> ready) override { s_->WhenHead(std::move(ready)); }
  Status Opened() override {
    if (!opened_) {
      auto code = s_->WaitHead();
      if (!code.ok()) {
        opened_ = code.status();
      } else if (*code != 200) {
        opened_ = ErrorOfUnreadBody(*code, s_->ReadAll(), s_->content_type());
      } else {
        opened_ = Status();
      }
    }
    return *opened_;
  }

 private:
  std::unique_ptr<HttpStream> s_;
  std::atomic<bool> stopped_{false};
  // What Opened found, once it has.
  std::optional<Status> opened_;
};

class RestClient : public Client {
 public:
  RestClient(std::shared_ptr<Transport> t, std::shared_ptr<RateLimiter> limiter,
             std::shared_ptr<Clock> clock)
      : transport_(std::move(t)), limiter_(std::move(limiter)), clock_(std::move(clock)) {}

  const ClientConfig& config() const override { return transport_->config(); }
  std::shared_ptr<WatchListSupport> watch_list_support() const override { return watch_list_; }

  Result<Unstructured> Get(const Context& ctx, const GroupVersionResource& gvr,
                           const std::string& ns, const std::string& name, const GetOptions& opts,
                           const std::string& subresource) override {
    auto p = ResourcePath(gvr, ns, name, subresource);
    if (!p.ok()) return p.status();
    Query q;
    q.Add("resourceVersion", opts.resource_version);
    return DoObject(ctx, "GET", *p + q.str(), "", "");
  }

  Result<UnstructuredList> List(const Context& ctx, const GroupVersionResource& gvr,
                                const std::string& ns, const ListOptions& opts) override {
    auto p = ResourcePath(gvr, ns, "");
    if (!p.ok()) return p.status();
    Query q;
    AddList(q, opts);
    auto r = Send(ctx, "GET", *p + q.str(), "", "", "application/json", kMaxWholeBody);
    if (!r.ok()) return r.status();
    // Item by item as a streamed page is, so that an item that cannot be
    // decoded is skipped alone.
    std::vector<Unstructured> items;
    ListStreamParser parser(
        [&](Unstructured& u) {
          items.push_back(std::move(u));
          return Status();
        },
        opts.on_undecodable);
    Status fed = parser.Feed(r->body);
    auto l = fed.ok() ? parser.Finish() : Result<UnstructuredList>(fed);
    if (!l.ok()) return l.status();
    l->items = std::move(items);
    return l;
  }

  Result<std::string> ListPages(const Context& ctx, const GroupVersionResource& gvr,
                                const std::string& ns, const ListOptions& opts,
                                const PageFunc& page) override {
    // Each page parsed as it arrives, never held whole as text.
    std::vector<Unstructured> items;
    return Paged(
        ctx, gvr, ns, opts,
        [&](Unstructured& u) {
          items.push_back(std::move(u));
          return Status();
        },
        [&](UnstructuredList& l) {
          l.items = std::move(items);
          items.clear();
          return page(l);
        });
  }

  Result<std::string> ListItems(const Context& ctx, const GroupVersionResource& gvr,
                                const std::string& ns, const ListOptions& opts,
                                const ItemFunc& item) override {
    return Paged(ctx, gvr, ns, opts, item, PageFunc());
  }

  Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, const GroupVersionResource& gvr,
                                             const std::string& ns,
                                             const ListOptions& opts) override {
    auto w = StartWatch(ctx, gvr, ns, opts);
    if (!w.ok()) return w.status();
    if (Status s = (*w)->Opened(); !s.ok()) return s;
    return w;
  }

  Result<std::unique_ptr<WatchStream>> StartWatch(const Context& ctx,
                                                  const GroupVersionResource& gvr,
                                                  const std::string& ns,
                                                  const ListOptions& opts) override {
    auto p = ResourcePath(gvr, ns, "");
    if (!p.ok()) return p.status();
    Query q;
    q.Add("watch", "true");
    AddList(q, opts);
    if (opts.allow_watch_bookmarks) q.Add("allowWatchBookmarks", "true");
    if (opts.send_initial_events) {
      q.Add("sendInitialEvents", *opts.send_initial_events ? "true" : "false");
    }
    // A watch takes no token: it is one long answer rather than a request
    // rate, and informers that open hundreds at start would otherwise be
    // paced by the limit meant for requests.
    HttpRequest req;
    req.path = *p + q.str();
    // The server sends a bookmark about every minute, so a watch that asks
    // for them and stays quiet much longer has lost its server.
    if (opts.allow_watch_bookmarks) req.idle_timeout = kBookmarkedWatchIdleTimeout;
    auto st = transport_->Stream(ctx, req);
    if (!st.ok()) return st.status();
    return std::unique_ptr<WatchStream>(new RestWatch(std::move(*st)));
  }

  Result<Unstructured> Create(const Context& ctx, const GroupVersionResource& gvr,
                              const std::string& ns, const Unstructured& obj,
                              const CreateOptions& opts) override {
    auto p = ResourcePath(gvr, ns, "");
    if (!p.ok()) return p.status();
    return DoObject(ctx, "POST", *p + WriteQuery(opts), obj.ToJSON(), "application/json");
  }

  Result<Unstructured> Update(const Context& ctx, const GroupVersionResource& gvr,
                              const std::string& ns, const Unstructured& obj,
                              const UpdateOptions& opts) override {
    return Put(ctx, gvr, ns, obj, opts, "");
  }

  Result<Unstructured> UpdateStatus(const Context& ctx, const GroupVersionResource& gvr,
                                    const std::string& ns, const Unstructured& obj,
                                    const UpdateOptions& opts) override {
    return Put(ctx, gvr, ns, obj, opts, "status");
  }

  Result<Unstructured> Patch(const Context& ctx, const GroupVersionResource& gvr,
                             const std::string& ns, const std::string& name, PatchType type,
                             std::string_view data, const PatchOptions& opts,
                             const std::string& subresource) override {
    auto p = ResourcePath(gvr, ns, name, subresource);
    if (!p.ok()) return p.status();
    Query q;
    AddDryRun(q, opts.dry_run);
    q.Add("fieldManager", opts.field_manager);
    q.Add("fieldValidation", opts.field_validation);
    if (opts.force) q.Add("force", *opts.force ? "true" : "false");
    if (type == PatchType::kApply && opts.field_manager.empty()) {
      return Status::Error("an apply patch needs a field manager");
    }
    return DoObject(ctx, "PATCH", *p + q.str(), std::string(data), PatchContentType(type));
  }

  Status Delete(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                const std::string& name, const DeleteOptions& opts) override {
    auto p = ResourcePath(gvr, ns, name);
    if (!p.ok()) return p.status();
    return Send(ctx, "DELETE", *p, DeleteBody(opts).dump(), "application/json").status();
  }

  Status DeleteCollection(const Context& ctx, const GroupVersionResource& gvr,
                          const std::string& ns, const DeleteOptions& opts,
                          const ListOptions& list_opts) override {
    auto p = ResourcePath(gvr, ns, "");
    if (!p.ok()) return p.status();
    Query q;
    AddList(q, list_opts);
    // The answer may list the objects deleted.
    return Send(ctx, "DELETE", *p + q.str(), DeleteBody(opts).dump(), "application/json",
                "application/json", kMaxWholeBody)
        .status();
  }

  Result<Unstructured> CreateSubresource(const Context& ctx, const GroupVersionResource& gvr,
                                         const std::string& ns, const std::string& name,
                                         const std::string& subresource, const Unstructured& body,
                                         const CreateOptions& opts) override {
    if (Status s = ValidatePathSegment("subresource", subresource); !s.ok()) return s;
    auto p = ResourcePath(gvr, ns, name, subresource);
    if (!p.ok()) return p.status();
    return DoObject(ctx, "POST", *p + WriteQuery(opts), body.ToJSON(), "application/json");
  }

  Result<std::string> GetRaw(const Context& ctx, const std::string& path) override {
    auto r = GetRawAccept(ctx, path, "application/json");
    if (!r.ok()) return r.status();
    return std::move(r->body);
  }

  Result<RawResponse> GetRawAccept(const Context& ctx, const std::string& path,
                                   const std::string& accept) override {
    for (char c : path) {
      if (c == '?' || c == '%' || c == '#' || c == ' ' || static_cast<unsigned char>(c) < 0x20) {
        return Status::Error("invalid raw path " + path);
      }
    }
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
        path.ends_with("/..")) {
      return Status::Error("invalid raw path " + path);
    }
    auto r = Send(ctx, "GET", path, "", "", accept, kMaxWholeBody);
    if (!r.ok()) return r.status();
    return RawResponse{std::move(r->body), std::move(r->content_type)};
  }

 private:
  static std::string WriteQuery(const CreateOptions& o) {
    Query q;
    AddDryRun(q, o.dry_run);
    q.Add("fieldManager", o.field_manager);
    q.Add("fieldValidation", o.field_validation);
    return q.str();
  }

  Result<Unstructured> Put(const Context& ctx, const GroupVersionResource& gvr,
                           const std::string& ns, const Unstructured& obj,
                           const UpdateOptions& opts, const std::string& sub) {
    auto p = ResourcePath(gvr, ns, obj.GetName(), sub);
    if (!p.ok()) return p.status();
    return DoObject(ctx, "PUT", *p + WriteQuery(opts), obj.ToJSON(), "application/json");
  }

  Result<HttpResponse> Send(const Context& ctx, const std::string& method, const std::string& path,
                            std::string body, const std::string& content_type,
                            const std::string& accept = "application/json",
                            size_t max_body = kMaxObjectBody) {
    if (Status s = limiter_->Wait(ctx); !s.ok()) return s;
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.body = std::move(body);
    req.content_type = content_type;
    req.accept = accept;
    req.timeout = config().timeout;
    req.max_body = max_body;
    auto r = transport_->Do(ctx, req);
    if (!r.ok()) return r.status();
    if (r->code < 200 || r->code > 299) {
      return ErrorFromResponse(r->code, r->body, r->content_type);
    }
    return r;
  }

  // Lists page by page, each page parsed as it arrives: each item goes to
  // `item`, then, when set, the page without its items to `end_page`.
  // Pages are sized by PageSizer within the caller's limit.
  Result<std::string> Paged(const Context& ctx, const GroupVersionResource& gvr,
                            const std::string& ns, const ListOptions& opts, const ItemFunc& item,
                            const PageFunc& end_page) {
    auto p = ResourcePath(gvr, ns, "");
    if (!p.ok()) return p.status();
    ListOptions o = opts;
    PageSizer sizer(o.limit > 0 ? o.limit : 500);
    auto path = [&](const ListOptions& of) {
      Query q;
      AddList(q, of);
      return *p + q.str();
    };
    // The next page, asked for while this one is read, and its token.
    Result<std::unique_ptr<OpenPage>> ahead = std::unique_ptr<OpenPage>();
    std::string ahead_token;
    bool quick = false;
    // The listing takes one token, for its first page: the further pages
    // of a listing already admitted go at once.
    bool admitted = false;
    for (;;) {
      o.limit = sizer.limit();
      Result<std::unique_ptr<OpenPage>> page =
          ahead.ok() && *ahead == nullptr ? Open(ctx, path(o), !admitted) : std::move(ahead);
      admitted = true;
      ahead = std::unique_ptr<OpenPage>();
      if (!page.ok()) return page.status();
      // Quick pages: the next one is asked for as soon as this one's
      // continue token is in, so that the server prepares it while this one
      // is read; it waits at the server for no longer than a quick page
      // takes.
      auto ask_ahead = [&](const std::string& token) {
        ListOptions next = o;
        next.continue_token = token;
        next.resource_version.clear();
        next.resource_version_match.clear();
        next.limit = sizer.limit();
        ahead_token = token;
        ahead = Open(ctx, path(next), false);
      };
      PageRead read;
      auto l = StreamList(ctx, **page, item, opts.on_undecodable, read,
                          quick ? ask_ahead : ContinueFunc());
      if (!l.ok()) return l.status();
      sizer.Took(read.items, read.bytes, read.time);
      quick = read.time < kQuickPage;
      const std::string rv = l->resource_version;
      const std::string next = l->continue_token;
      if (end_page) {
        if (Status s = end_page(*l); !s.ok()) return s;
      }
      if (next.empty()) return rv;
      if (ahead_token != next) ahead = std::unique_ptr<OpenPage>();
      o.continue_token = next;
      // A continued list is served from the first page's snapshot.
      o.resource_version.clear();
      o.resource_version_match.clear();
    }
  }

  // What one page read item by item brought and took.
  struct PageRead {
    int64_t items = 0;
    size_t bytes = 0;
    std::chrono::nanoseconds time{0};
  };

  // A page asked for: its stream, open, under a context of its own that
  // its time bound ends.
  struct OpenPage {
    OpenPage(const Context& parent, std::string p) : OpenPage(WithCancel(parent), std::move(p)) {}
    OpenPage(std::pair<Context, CancelFunc> c, std::string p)
        : path(std::move(p)), ctx(std::move(c.first)), cancel(std::move(c.second)) {}
    OpenPage(const OpenPage&) = delete;
    OpenPage& operator=(const OpenPage&) = delete;
    ~OpenPage() {
      stream.reset();
      cancel();
    }
    std::string path;
    Context ctx;
    CancelFunc cancel;
    std::unique_ptr<HttpStream> stream;
  };

  // Asks for the page at `path`, after a token of the rate limit when
  // `limited`.
  Result<std::unique_ptr<OpenPage>> Open(const Context& parent, const std::string& path,
                                         bool limited) {
    if (limited) {
      if (Status s = limiter_->Wait(parent); !s.ok()) return s;
    }
    auto page = std::make_unique<OpenPage>(parent, path);
    HttpRequest req;
    req.path = path;
    auto st = transport_->Stream(page->ctx, req);
    if (!st.ok()) return st.status();
    page->stream = std::move(*st);
    return page;
  }

  // Told the continue token of a page as soon as it is in.
  using ContinueFunc = std::function<void(const std::string&)>;

  // One page read as it arrives, its items handed to `item`; the page
  // without its items. `ahead`, when set, is told the page's continue token
  // once it is known, before the items.
  Result<UnstructuredList> StreamList(const Context& parent, OpenPage& page, const ItemFunc& item,
                                      const UndecodableFunc& undecodable, PageRead& read,
                                      const ContinueFunc& ahead) {
    const std::string& path = page.path;
    // A request's time bound holds for the time the page waits for the
    // server, not for its reader's work: the transfer goes at the reader's
    // pace, so a slow reader would otherwise run out of time on a server
    // that kept up.
    const std::chrono::milliseconds bound =
        config().timeout.count() > 0 ? config().timeout : kDefaultRequestTimeout;
    const auto start = clock_->Now();
    Clock::duration waited{0};
    const CancelFunc end_page = page.cancel;
    std::atomic<bool> expired{false};
    // Runs `wait` (a wait for the server) within what is left of the bound.
    auto within_bound = [&](auto wait) {
      const auto begun = clock_->Now();
      auto timer = clock_->Timer(parent, bound - waited);
      CancelOnExit stop_timer(timer.second);
      // Unregistered before the timer is stopped: this sees the bound's
      // end, or the parent's.
      auto on_timer = timer.first.OnDone([&] {
        if (parent.Done()) return;
        expired = true;
        end_page();
      });
      auto r = wait();
      waited += clock_->Now() - begun;
      return r;
    };
    // What failed once the bound ended the page is that it took too long.
    auto failed = [&](Status s) {
      if (!expired || parent.Done()) return s;
      auto d = std::make_shared<TransportError>();
      d->timed_out = true;
      return Status::Error(path + ": the page was not complete within " +
                               std::to_string(bound.count()) + " ms of waiting for the server",
                           d);
    };
    HttpStream& stream = *page.stream;
    auto code = within_bound([&] { return stream.WaitHead(); });
    if (!code.ok()) return failed(code.status());
    if (*code < 200 || *code > 299) {
      return ErrorOfUnreadBody(*code, stream.ReadAll(), stream.content_type());
    }
    ListStreamParser parser(
        [&](Unstructured& u) {
          ++read.items;
          return item(u);
        },
        undecodable);
    bool told = false;
    for (;;) {
      auto chunk = within_bound([&] { return stream.Read(); });
      if (!chunk.ok()) return failed(chunk.status());
      if (!chunk->has_value()) break;
      read.bytes += (*chunk)->size();
      if (Status s = parser.Feed(**chunk); !s.ok()) return failed(s);
      if (ahead && !told && !parser.continue_before_items().empty()) {
        told = true;
        ahead(parser.continue_before_items());
      }
    }
    read.time = clock_->Now() - start;
    return parser.Finish();
  }

  Result<Unstructured> DoObject(const Context& ctx, const std::string& method,
                                const std::string& path, std::string body,
                                const std::string& content_type) {
    auto r = Send(ctx, method, path, std::move(body), content_type);
    if (!r.ok()) return r.status();
    auto o = Unstructured::FromJSON(r->body);
    if (!o.ok()) return Status::Wrap("decoding response: ", o.status());
    return o;
  }

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<Clock> clock_;
  const std::shared_ptr<WatchListSupport> watch_list_ = std::make_shared<WatchListSupport>();
};

}  // namespace

Result<std::string> Client::ListItems(const Context& ctx, const GroupVersionResource& gvr,
                                      const std::string& ns, const ListOptions& opts,
                                      const ItemFunc& item) {
  return ListPages(ctx, gvr, ns, opts, [&](UnstructuredList& page) {
    for (auto& i : page.items) {
      if (Status s = item(i); !s.ok()) return s;
    }
    return Status();
  });
}

Status ValidatePathSegment(const std::string& what, const std::string& value) {
  if (value.empty() || value == "." || value == ".." ||
      value.find_first_of("/%") != std::string::npos) {
    return Status::Error("invalid " + what + " \"" + value + "\": may not be empty, \".\" or " +
                         "\"..\" and may not contain \"/\" or \"%\"");
  }
  return Status();
}

Result<std::string> ResourcePath(const GroupVersionResource& gvr, const std::string& ns,
                                 const std::string& name, const std::string& subresource) {
  if (!gvr.group.empty()) {
    if (Status s = ValidatePathSegment("group", gvr.group); !s.ok()) return s;
  }
  if (Status s = ValidatePathSegment("version", gvr.version); !s.ok()) return s;
  if (Status s = ValidatePathSegment("resource", gvr.resource); !s.ok()) return s;
  std::string p = gvr.group.empty() ? "/api/" + Escape(gvr.version)
                                    : "/apis/" + Escape(gvr.group) + "/" + Escape(gvr.version);
  if (!ns.empty()) {
    if (Status s = ValidatePathSegment("namespace", ns); !s.ok()) return s;
    p += "/namespaces/" + Escape(ns);
  }
  p += "/" + Escape(gvr.resource);
  if (!name.empty()) {
    if (Status s = ValidatePathSegment("name", name); !s.ok()) return s;
    p += "/" + Escape(name);
  } else if (!subresource.empty()) {
    return Status::Error("a subresource needs a name");
  }
  if (!subresource.empty()) {
    if (Status s = ValidatePathSegment("subresource", subresource); !s.ok()) return s;
    p += "/" + Escape(subresource);
  }
  return p;
}

Result<std::shared_ptr<Client>> NewClient(const ClientConfig& config,
                                          std::shared_ptr<Clock> clock) {
  auto limiter = std::make_shared<RateLimiter>(config.qps == 0 ? 5.0 : config.qps,
                                               config.burst == 0 ? 10 : config.burst, clock);
  auto t = Transport::New(config, limiter);
  if (!t.ok()) return t.status();
  return std::shared_ptr<Client>(
      std::make_shared<RestClient>(*t, std::move(limiter), std::move(clock)));
}

}  // namespace platform::kube
