#pragma once
// KXCastReceiveService: the small TCP server on which the receiver reports its
// events back during a cast: another sender took it over (occupy), its user
// stopped the cast (user stop), and a time-delay figure. It listens on a port
// the system chooses; the facade tells the receiver that port.
//
// Each chunk a client delivers is read as UTF-8 text by itself and matched
// against the event texts; nothing is joined across reads (so a chunk is at
// most one read buffer) and nothing is ever written back.
//
// Who may send: only the facade's current or last receiver
// (KXCastServiceFacade::isCurrentOrLastReceiverAddress), checked when a
// connection is accepted and again for every chunk; other peers are closed
// unread, since any host that reached the port could otherwise stop a cast.
// Before the first cast there is no such receiver and nobody is accepted.
// Accepted clients are capped (castReceive.maxClients): a new one past the cap
// closes the oldest.
//
// Threads: created on any thread (listening is set up on the main run loop
// before create() returns); every socket callback, parse and delegate call
// runs on the main run loop.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "platform/async_socket.h"

namespace kx {

class KXCastReceiveServiceDelegate {
 public:
  virtual ~KXCastReceiveServiceDelegate() = default;
  virtual void castReceiveServiceReceivedOccupy() = 0;
  virtual void castReceiveServiceReceivedUserStop() = 0;
  virtual void respondReceivNetwork(int64_t delay) = 0;
};

class KXCastReceiveService : public AsyncSocketDelegate, public std::enable_shared_from_this<KXCastReceiveService> {
 public:
  // What one received chunk means.
  struct Event {
    enum class Kind { None, Occupy, UserStop, TimeDelay };
    Kind kind = Kind::None;
    std::optional<int64_t> delay;  // TimeDelay only: none when no figure could be read
  };

  // Creates the server and starts listening (port 0, up to 5 attempts);
  // returns it also when listening failed (onPort() is 0 then).
  static std::shared_ptr<KXCastReceiveService> create();
  ~KXCastReceiveService() override;

  uint16_t onPort() const { return onPort_; }
  // Held weakly; may be set from any thread.
  std::weak_ptr<KXCastReceiveServiceDelegate> delegate() const;
  void setDelegate(std::weak_ptr<KXCastReceiveServiceDelegate> delegate);

  // Recognises one received chunk and calls the delegate (main run loop).
  void parseOnePacket(const Bytes& data);
  // Reads the time-delay figure of a chunk and reports it (main run loop).
  void respondReceivNetworkPacket(const Bytes& data);

  // The recognition rules alone, without side effects (also the fuzz target's entry).
  static Event eventForPacket(const Bytes& data);
  // The figure after "time:": one character skipped, the next four read as an
  // integer; none when "time:" is missing or fewer than five characters follow.
  static std::optional<int64_t> timeDelayForPacket(const Bytes& data);

  // Accepted clients still kept.
  size_t clientCount() const { return clientAry_.size(); }

  // AsyncSocketDelegate
  void socketDidAcceptNewSocket(AsyncSocket& sock, std::shared_ptr<AsyncSocket> newSocket) override;
  void socketDidReadData(AsyncSocket& sock, const Bytes& data, long tag) override;
  void socketDidDisconnect(AsyncSocket& sock, const std::optional<Error>& error) override;

 private:
  struct Private {};

 public:
  explicit KXCastReceiveService(Private) {}

 private:
  void start();
  bool peerAllowed(const AsyncSocket& sock) const;
  void removeClient(const AsyncSocket& sock);

  std::shared_ptr<AsyncSocket> serviceSocket_;
  std::vector<std::shared_ptr<AsyncSocket>> clientAry_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<KXCastReceiveServiceDelegate> delegate_;
  uint16_t onPort_ = 0;
};

}  // namespace kx

using kx::KXCastReceiveService;
using kx::KXCastReceiveServiceDelegate;
