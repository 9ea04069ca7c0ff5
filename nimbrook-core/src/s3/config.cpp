/*
 * Turns environment variables, or any lookup offering the same names, into a Config bound to the
 * caller's bucket. config_from_lookup reads region, credentials, endpoint, style and CA settings,
 * checks each, and returns the first failure as a generic display text naming the variable. From
 * either a parsed custom endpoint or the regional AWS host, plus the choice of virtual-hosted or
 * path style, it derives the origin, Host value and key path prefix that client requests later
 * reuse unchanged.
 */
#include "s3/config.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "s3/error.hpp"
#include "s3/sigv4.hpp"

namespace nimbrook_core::s3 {
namespace {

constexpr std::string_view kDefaultRegion = "us-east-1";

std::unexpected<std::string> fail(std::string source) {
  return std::unexpected(generic_error(source));
}

// ASCII-only lowering that does not consult the C locale, so host names and flag values compare
// the same everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Case-insensitive: "TRUE", "True" and "1" enable a flag; any other value, such as "yes", disables
// it.
bool is_truthy(std::string_view value) {
  const std::string v = to_lower(value);
  return v == "true" || v == "1";
}

// Printable ASCII without spaces: safe to place in a request line or a header.
bool is_token_text(std::string_view text) {
  for (char c : text) {
    // Rejects space, control bytes, DEL and any byte above '~'; a byte above 0x7F fails the first
    // test where char is signed and the second where it is unsigned.
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// First non-empty variable among `names`, with the name it came from.
struct Setting {
  const char* name = nullptr;
  std::string value;
};
std::optional<Setting> first_set(const EnvLookup& lookup,
                                 std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = lookup(name);
    // An empty value falls through to the next name, so an empty AWS_REGION lets
    // AWS_DEFAULT_REGION apply.
    if (value && !value->empty()) return Setting{name, std::move(*value)};
  }
  return std::nullopt;
}

// A bucket name that can stand as labels of a host name, so that a certificate for
// "*.{host}" covers "{bucket}.{host}" when `allow_dots` is false.
bool is_host_compatible_bucket(std::string_view bucket, bool allow_dots) {
  // Length 3 to 63, with no '-' or '.' at either end.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  if (bucket.front() == '-' || bucket.front() == '.') return false;
  if (bucket.back() == '-' || bucket.back() == '.') return false;
  // With allow_dots false "my-bucket" passes and "my.bucket" fails; with it true "a.b-c" passes
  // while "a..b", "a-.b" and "a.-b" fail, as a dot may not follow '.' or '-' and '-' may not
  // follow '.'.
  char prev = 0;
  for (char c : bucket) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    (c == '.' && allow_dots && prev != '.' && prev != '-');
    if (!ok || (c == '-' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, default port removed
  std::string path;    // empty or "/..." without a trailing "/"
};

std::expected<Endpoint, std::string> parse_endpoint(const Setting& setting, bool allow_http) {
  std::string_view url = setting.value;
  // User information would be repeated in every error text that names the endpoint. Any '@'
  // is refused, since a password may contain the '/' that would end the host part.
  if (url.find('@') != std::string_view::npos) {
    return fail(std::string(setting.name) + " must not carry user information in its URL");
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string quoted = std::string(setting.name) + " " + std::string(url);

  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return fail(quoted + " is not a URL; expected http://host[:port] or https://host[:port]");
  }
  Endpoint ep;
  ep.scheme = to_lower(url.substr(0, sep));
  if (ep.scheme != "http" && ep.scheme != "https") {
    return fail(quoted + " has an unsupported scheme; expected http:// or https://");
  }
  std::string_view rest = url.substr(sep + 3);
  const std::size_t path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);

  // The whole rest is checked, path included, so a space or control byte anywhere is refused and
  // no query or fragment can end up in the key prefix.
  if (!is_token_text(rest) || rest.find_first_of("?#") != std::string_view::npos) {
    return fail(quoted + " must be scheme://host[:port][/path] without spaces, query or fragment");
  }
  if (authority.empty()) return fail(quoted + " has no host");

  // Drop a port equal to the scheme's default, as the Host header would.
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  // A colon counts as the port separator only after any ']', so "[::1]" keeps its colons while
  // "[::1]:9000" yields port "9000".
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail(quoted + " has an invalid port");
    }
    // Any other port stays in the host and therefore in the Host header, e.g. "localhost:9000".
    if ((ep.scheme == "https" && port == "443") || (ep.scheme == "http" && port == "80")) {
      authority = authority.substr(0, colon);
    }
  }
  ep.host = to_lower(authority);
  ep.path = std::string(path);

  // Checked only after the URL is validated, so a malformed http URL reports its format problem
  // first.
  if (ep.scheme == "http" && !allow_http) {
    return fail(quoted + " uses plain HTTP; set AWS_ALLOW_HTTP=true to allow it");
  }
  return ep;
}

}  // namespace

std::expected<Config, std::string> config_from_lookup(std::string bucket, const EnvLookup& lookup) {
  Config config;
  if (bucket.empty()) return fail("the bucket name is empty");

  const std::optional<Setting> region = first_set(lookup, {"AWS_REGION", "AWS_DEFAULT_REGION"});
  // The default passes the check below, so that error is only reached with a region from a
  // variable and region->name is set.
  config.region = region ? region->value : std::string(kDefaultRegion);
  for (char c : config.region) {
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.') {
      return fail(std::string(region->name) + " " + config.region + " is not a region name");
    }
  }

  const std::optional<Setting> key_id = first_set(lookup, {"AWS_ACCESS_KEY_ID"});
  const std::optional<Setting> secret = first_set(lookup, {"AWS_SECRET_ACCESS_KEY"});
  const std::optional<Setting> token = first_set(lookup, {"AWS_SESSION_TOKEN"});
  // Exactly one key set is an error; both unset yields anonymous, unsigned requests.
  if (key_id.has_value() != secret.has_value()) {
    return fail(key_id ? "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"
                       : "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
  }
  if (token && !key_id) {
    return fail("AWS_SESSION_TOKEN is set without AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  if (key_id) {
    // The values travel in headers; say which variable is unusable, never what it holds.
    for (const std::optional<Setting>* s : {&key_id, &secret, &token}) {
      if (*s && !is_token_text((*s)->value)) {
        return fail(std::string((*s)->name) +
                    " contains spaces or characters that cannot be sent in a header");
      }
    }
    config.credentials =
        Credentials{key_id->value, secret->value,
                    token ? std::optional<std::string>(token->value) : std::nullopt};
  }

  const std::optional<Setting> allow_http = first_set(lookup, {"AWS_ALLOW_HTTP"});
  const std::optional<Setting> virtual_style =
      first_set(lookup, {"AWS_VIRTUAL_HOSTED_STYLE_REQUEST"});
  const std::optional<Setting> endpoint_setting =
      first_set(lookup, {"AWS_ENDPOINT", "AWS_ENDPOINT_URL"});
  if (const auto ca = first_set(lookup, {"AWS_CA_BUNDLE"})) config.ca_bundle = ca->value;

  Endpoint endpoint;
  bool virtual_hosted = false;
  if (endpoint_setting) {
    // AWS_ALLOW_HTTP only matters here; the default AWS endpoint is always https.
    auto parsed = parse_endpoint(*endpoint_setting, allow_http && is_truthy(allow_http->value));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    endpoint = std::move(*parsed);
    virtual_hosted = virtual_style && is_truthy(virtual_style->value);
    // Dots are allowed in this branch; the dot-free test applies only to the AWS regional host
    // below.
    if (virtual_hosted && !is_host_compatible_bucket(bucket, /*allow_dots=*/true)) {
      return fail("bucket " + bucket +
                  " cannot be part of a host name; unset AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
    }
  } else {
    endpoint.scheme = "https";
    endpoint.host = "s3." + to_lower(config.region) + ".amazonaws.com";
    // Buckets with dots would not match the wildcard certificate of the regional endpoint.
    const bool host_compatible = is_host_compatible_bucket(bucket, /*allow_dots=*/false);
    // An explicit style setting wins: a non-truthy value forces path style even for a compatible
    // bucket, and a truthy one with an incompatible bucket is an error.
    if (virtual_style) {
      virtual_hosted = is_truthy(virtual_style->value);
      if (virtual_hosted && !host_compatible) {
        return fail("bucket " + bucket +
                    " cannot be part of a host name; unset AWS_VIRTUAL_HOSTED_STYLE_REQUEST");
      }
    } else {
      // Unset: virtual-hosted exactly when the bucket fits a host label, so "my-bucket" goes to
      // my-bucket.s3.{region}.amazonaws.com and "my.bucket" to the path /my.bucket/.
      virtual_hosted = host_compatible;
    }
  }

  if (virtual_hosted) {
    config.host = bucket + "." + endpoint.host;
    // With endpoint path "/base" the prefix is "/base/" here and "/base/{bucket}/" below; with no
    // path, "/" and "/{bucket}/".
    config.key_path_prefix = endpoint.path + "/";
  } else {
    config.host = endpoint.host;
    config.key_path_prefix = endpoint.path + "/" + uri_encode(bucket, /*keep_slash=*/false) + "/";
  }
  // Built from config.host, so for virtual-hosted style the origin already carries the bucket
  // label.
  config.origin = endpoint.scheme + "://" + config.host;
  config.bucket = std::move(bucket);
  return config;
}

std::expected<Config, std::string> config_from_env(std::string bucket) {
  // An unset variable becomes nullopt; an empty one is returned as a string and treated as unset
  // by first_set.
  return config_from_lookup(std::move(bucket), [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace nimbrook_core::s3
