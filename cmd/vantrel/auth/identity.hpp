#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// What every identity document answers: the project in which the caller acts
// and whether the caller may see all projects at once.
class Scope {
 public:
  virtual ~Scope() = default;

  // The caller's project id (never empty), or nothing.
  virtual std::optional<std::string> GetProjectId() const = 0;
  virtual bool IsAdmin() const = 0;

 protected:
  Scope() = default;
  Scope(const Scope&) = default;
  Scope& operator=(const Scope&) = default;
};

struct TokenDomain {
  std::string Id;
};

struct TokenProject {
  TokenDomain Domain;
  std::string Id;
  std::string Name;
};

// Who the token was issued to; the access log names them.
struct TokenUser {
  std::string Id;
  std::string Name;
};

struct TokenRole {
  std::string Name;
};

// The part of a Keystone token description that the service reads. A missing
// text is empty, so a missing and an empty member look alike.
class Token final : public Scope {
 public:
  TokenProject Project;
  TokenUser User;
  std::vector<TokenRole> Roles;
  // From "expires_at" (RFC 3339); absent when missing or unreadable. Instants
  // before 1970 read as 1970 and instants after 2200 as 2200, which keeps
  // arithmetic with the clocks safe.
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;

  std::optional<std::string> GetProjectId() const override;
  // Project "admin" in the domain "default", with a role "admin" or "viewer".
  bool IsAdmin() const override;
};

// A whole Keystone validation answer.
struct ValidatedToken {
  vantrel::Token Token;
};

struct SessionRole {
  std::string Id;
};

// A session back-end's "whoami" answer. The optional members tell a missing
// or null member (absent) from a text, even an empty one.
class Session final : public Scope {
 public:
  bool IsSuperuser = false;
  std::optional<std::vector<SessionRole>> Roles;
  std::optional<std::string> DomainId;
  std::optional<std::string> ProjectId;

  std::optional<std::string> GetProjectId() const override;
  bool IsAdmin() const override;
};

// Decoders of validation answers. They never fail: a body that is not one
// well-formed JSON value leaves the whole document empty, and a member of the
// wrong type is skipped while the rest still counts. Members are matched by
// exact name first, then without regard to letter case; of duplicate members
// the later one wins, decoded over the earlier as a streaming reader would.
ValidatedToken decodeValidatedToken(std::string_view body);
Token decodeToken(std::string_view body);
Session decodeSession(std::string_view body);

}  // namespace vantrel
