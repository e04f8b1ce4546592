/*
 * Checks that error values form a chain of causes and are told apart by origin, not by text. The
 * cases build errors with Wrap, Prefix, Suffix and FromErrno, then look back down the chain
 * through cause(), Is() and Errno(). The two sentinels at the top are shared by the tests and act
 * as the identities that Is() must find or miss.
 */
#include "platform/errors/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace pellor::errors {
namespace {

const Error kNotFound = Error::Sentinel("storage: not found");
const Error kInvalid = Error::Sentinel("storage: invalid");

TEST(Error, WrappingKeepsTheChain) {
  const Error inner = Wrap(kNotFound, "storage: not found: doc \"a\"");
  const Error outer = Prefix("read doc", inner);
  const Error tail = Suffix(outer, "giving up");

  EXPECT_EQ(outer.message(), "read doc: storage: not found: doc \"a\"");
  EXPECT_EQ(tail.message(), "read doc: storage: not found: doc \"a\": giving up");
  // Has to end the test on null, since the next check dereferences the cause.
  ASSERT_NE(tail.cause(), nullptr);
  EXPECT_TRUE(tail.cause()->SameAs(outer));
  EXPECT_TRUE(outer.cause()->SameAs(inner));
  EXPECT_EQ(kNotFound.cause(), nullptr);

  // Holds references, so Is() is given the very objects built above, which outlive the table.
  struct Case {
    const Error& err;
    const Error& target;
    bool want;
  };
  const Error lookalike("storage: not found");  // same text, different origin
  const Case kCases[] = {
      {tail, kNotFound, true}, {outer, kNotFound, true}, {kNotFound, kNotFound, true},
      {tail, inner, true},     {inner, outer, false},    {tail, kInvalid, false},
      {lookalike, kNotFound, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err.message() + " / " + c.target.message());
    EXPECT_EQ(Is(c.err, c.target), c.want);
  }

  // Copies are the same error.
  const Error copy = tail;
  EXPECT_TRUE(copy.SameAs(tail));
  EXPECT_TRUE(Is(copy, kNotFound));
}

TEST(Error, Errno) {
  const Error sys = FromErrno(ENOENT, "open", "/x");
  EXPECT_EQ(sys.message(), "open /x: no such file or directory");
  EXPECT_EQ(sys.Errno(), ENOENT);
  EXPECT_EQ(FromErrno(EACCES, "mkdir").message(), "mkdir: permission denied");

  // The errno was given two levels down, so the outermost error has to report what sys carries.
  const Error wrapped = Prefix("initialise storage", Prefix("create docs", sys));
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  EXPECT_EQ(Error("plain").Errno(), 0);
  EXPECT_EQ(Error::Sys(ENOSPC, "write: no space").Errno(), ENOSPC);
  EXPECT_EQ(ErrnoText(ENOSPC), "no space left on device");
}

TEST(Error, ResultAndFail) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kInvalid);
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(Is(f(false).error(), kInvalid));
}

}  // namespace
}  // namespace pellor::errors
