// Client errors: which failures are told apart, their display texts, the XML error body
// extractor and the scrubbing of secrets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "s3/error.hpp"

namespace nimbrook_core::s3 {
namespace {

struct StatusCase {
  const char* name;
  Operation op;
  long status;
  std::string code;
  ErrorKind kind;
  std::string display;  // for path "p/k" and source "SRC"
};

TEST(S3Error, StatusesMapToKindsAndTexts) {
  const std::string kNotFound = "Object at location p/k not found: SRC";
  const std::string kExists = "Object at location p/k already exists: SRC";
  const std::string kPrecondition = "Request precondition failure for path p/k: SRC";
  const std::string kGeneric = "Generic S3 error: SRC";
  const std::vector<StatusCase> cases = {
      {"get of a missing key", Operation::Get, 404, "NoSuchKey", ErrorKind::NotFound, kNotFound},
      {"head 404 has no body", Operation::Head, 404, "", ErrorKind::NotFound, kNotFound},
      {"get in a missing bucket", Operation::Get, 404, "NoSuchBucket", ErrorKind::Other, kGeneric},
      {"create into a missing bucket", Operation::PutCreate, 404, "NoSuchBucket", ErrorKind::Other,
       kGeneric},
      {"create finds an object", Operation::PutCreate, 412, "PreconditionFailed",
       ErrorKind::AlreadyExists, kExists},
      {"create races another conditional write", Operation::PutCreate, 409,
       "ConditionalRequestConflict", ErrorKind::AlreadyExists, kExists},
      {"update finds another tag", Operation::PutUpdate, 412, "PreconditionFailed",
       ErrorKind::PreconditionFailed, kPrecondition},
      {"update races another conditional write", Operation::PutUpdate, 409,
       "ConditionalRequestConflict", ErrorKind::PreconditionFailed, kPrecondition},
      {"update of a deleted object", Operation::PutUpdate, 404, "NoSuchKey",
       ErrorKind::PreconditionFailed, kPrecondition},
      {"update into a missing bucket", Operation::PutUpdate, 404, "NoSuchBucket", ErrorKind::Other,
       kGeneric},
      {"other 409 is generic", Operation::PutCreate, 409, "OperationAborted", ErrorKind::Other,
       kGeneric},
      {"not modified", Operation::Get, 304, "", ErrorKind::Other,
       "Object at location p/k not modified: SRC"},
      {"unauthenticated", Operation::Head, 401, "", ErrorKind::Other,
       "The operation lacked valid authentication credentials for path p/k: SRC"},
      {"forbidden", Operation::PutCreate, 403, "AccessDenied", ErrorKind::Other,
       "The operation lacked the necessary privileges to complete for path p/k: SRC"},
      {"redirect to another region", Operation::Get, 301, "PermanentRedirect", ErrorKind::Other,
       kGeneric},
      {"server error", Operation::PutUpdate, 503, "SlowDown", ErrorKind::Other, kGeneric},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientError error = status_error(c.op, "p/k", c.status, c.code, "SRC");
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.display, c.display);
  }
}

TEST(S3Error, FixedTexts) {
  EXPECT_EQ(generic_error("boom"), "Generic S3 error: boom");
  const ClientError invalid = invalid_path_error("the object key is empty");
  EXPECT_EQ(invalid.kind, ErrorKind::Other);
  EXPECT_EQ(invalid.display, "Encountered object with invalid path: the object key is empty");
}

TEST(S3Error, ExtractsElementTextFromErrorBodies) {
  const std::string s3_body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchBucket</Code>"
      "<Message>The specified bucket does not exist</Message><BucketName>b</BucketName></Error>";
  EXPECT_EQ(xml_element_text(s3_body, "Code"), "NoSuchBucket");
  EXPECT_EQ(xml_element_text(s3_body, "Message"), "The specified bucket does not exist");
  EXPECT_EQ(xml_element_text(s3_body, "RequestId"), std::nullopt);

  struct Case {
    const char* name;
    std::string xml;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"named references", "<M>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;</M>",
       "a <b> & \"c\" 'd'"},
      {"numeric references", "<M>&#65;&#x42;&#xe9;&#8364;</M>", "AB\xC3\xA9\xE2\x82\xAC"},
      {"unknown and broken references stay", "<M>&nbsp; & &#xZZ; &#0; &</M>",
       "&nbsp; & &#xZZ; &#0; &"},
      {"empty element", "<M></M>", ""},
      {"unclosed element", "<M>text", std::nullopt},
      {"not XML at all", "<html>Bad Gateway</html>", std::nullopt},
      {"first of several", "<M>one</M><M>two</M>", "one"},
      {"element beyond the search window", std::string(70 * 1024, ' ') + "<M>late</M>",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_element_text(c.xml, "M"), c.expected);
  }
}

TEST(S3Error, RedactRemovesEverySecretOccurrence) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string signature = "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41";
  const std::string text = "echo " + secret + " and " + signature + " and " + secret + "!";
  EXPECT_EQ(redact(text, {secret, signature}), "echo *** and *** and ***!");
  // Short or empty values are not credentials and must not garble the text.
  EXPECT_EQ(redact("a key of the bucket", {"", "key", "a"}), "a key of the bucket");
  // A secret that the replacement could re-form is still removed once.
  EXPECT_EQ(redact("xx********", {"********"}), "xx***");
}

}  // namespace
}  // namespace nimbrook_core::s3
