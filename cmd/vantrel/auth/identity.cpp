#include "cmd/vantrel/auth/identity.hpp"

#include <algorithm>

#include "cmd/vantrel/auth/lenient_json.hpp"

// The members each document record reads, one line a member; the names are
// lower-case, as members match without regard to case.
namespace vantrel::lenient {

using F = Field;

template <>
struct Fields<TokenDomain> {
  static constexpr F list[] = {{"id", member<&TokenDomain::Id>}};
};

template <>
struct Fields<TokenProject> {
  static constexpr F list[] = {{"domain", member<&TokenProject::Domain>},
                               {"id", member<&TokenProject::Id>},
                               {"name", member<&TokenProject::Name>}};
};

template <>
struct Fields<TokenUser> {
  static constexpr F list[] = {{"id", member<&TokenUser::Id>}, {"name", member<&TokenUser::Name>}};
};

template <>
struct Fields<TokenRole> {
  static constexpr F list[] = {{"name", member<&TokenRole::Name>}};
};

template <>
struct Fields<Token> {
  static constexpr F list[] = {{"project", member<&Token::Project>},
                               {"roles", member<&Token::Roles>},
                               {"user", member<&Token::User>},
                               {"expires_at", member<&Token::ExpiresAt>}};
};

template <>
struct Fields<ValidatedToken> {
  static constexpr F list[] = {{"token", member<&ValidatedToken::Token>}};
};

template <>
struct Fields<SessionRole> {
  static constexpr F list[] = {{"id", member<&SessionRole::Id>}};
};

template <>
struct Fields<Session> {
  static constexpr F list[] = {{"is_superuser", member<&Session::IsSuperuser>},
                               {"roles", member<&Session::Roles>},
                               {"domain_id", member<&Session::DomainId>},
                               {"project_id", member<&Session::ProjectId>}};
};

}  // namespace vantrel::lenient

namespace vantrel {
namespace {

bool anyRoleNamed(const auto& roles, auto member) {
  return std::any_of(roles.begin(), roles.end(), [&](const auto& role) {
    return role.*member == "admin" || role.*member == "viewer";
  });
}

}  // namespace

std::optional<std::string> Token::GetProjectId() const {
  if (Project.Id.empty()) return std::nullopt;
  return Project.Id;
}

bool Token::IsAdmin() const {
  return Project.Name == "admin" && Project.Domain.Id == "default" &&
         anyRoleNamed(Roles, &TokenRole::Name);
}

std::optional<std::string> Session::GetProjectId() const {
  if (!ProjectId || ProjectId->empty()) return std::nullopt;
  return ProjectId;
}

bool Session::IsAdmin() const {
  if (IsSuperuser) return true;
  if (DomainId && *DomainId != "default") return false;
  if (!Roles) return false;
  return anyRoleNamed(*Roles, &SessionRole::Id);
}

ValidatedToken decodeValidatedToken(std::string_view body) {
  ValidatedToken document;
  if (!lenient::decode(body, lenient::placeOf(document))) return ValidatedToken{};
  return document;
}

Token decodeToken(std::string_view body) { return decodeValidatedToken(body).Token; }

Session decodeSession(std::string_view body) {
  Session document;
  if (!lenient::decode(body, lenient::placeOf(document))) return Session{};
  return document;
}

}  // namespace vantrel
