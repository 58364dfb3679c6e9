// LIB_GET_DOC_ATTR_VALUES and LIB_GET_DOC_GROUP_ATTR_VALUES through the
// built client module: request checks, the answers for plain files, the
// buffer rules, the continuation protocol and the close rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/attributes/attr_fixture.h"

using namespace kvxtest;

using AttrValues = AttrTest;

// ---- the request ----------------------------------------------------------

TEST_F(AttrValues, RefusesMalformedRequestsBeforeAnsweringAnything) {
    // A well-formed document item, put after a bad fourth identifier so that the identifier alone
    // can be the reason for the refusal.
    const std::string did = field(kDid, kReadme);
    // Return code 8 goes with the four leading identifiers, 18 with the document list behind them.
    // Several cases put good documents in front of the bad item, because the whole list has to be
    // checked before the first answer is placed. The truncated field shows the arithmetic: a
    // 5-byte header and 4 bytes of data make 9, and only 7 are sent.
    struct Case {
        const char *what;
        std::string input;
        uint32_t rc;
        const char *diag;
    } cases[] = {
        {"empty input", "", 8, "INVALID ATID"},
        {"shorter than four identifiers", attr_request({}, 2) + std::string("\x00\x07", 2), 8,
         "INVALID ATID"},
        {"three identifiers", attr_request({kReadme, kNotes}, 3), 8, "INVALID ATID"},
        {"an identifier of 3 bytes", attr_request({}, 3) + field(kAtid, "NMX") + did, 8,
         "INVALID ATID"},
        {"an identifier of another type", attr_request({}, 3) + field(kAtid, "NM", 0xC2) + did, 8,
         "INVALID ATID"},
        {"four identifiers alone", attr_request({}), 18, "NO DOCLIST"},
        {"five identifiers", attr_request({kReadme}, 5), 18, "INVALID DOC ITEM"},
        {"last item of another field", attr_request({kReadme, kNotes}) + field(107, "C:\\"), 18,
         "INVALID DOC ITEM"},
        {"an empty identifier", attr_request({kReadme}) + field(kDid, ""), 18, "INVALID DOC ITEM"},
        {"an identifier of another type", attr_request({kReadme}) + field(kDid, "C:\\x", 0x40), 18,
         "INVALID DOC ITEM"},
        {"a field running past the input",
         attr_request({kReadme}) + field(kDid, "C:\\x").substr(0, 7), 18, "INVALID DOC ITEM"},
        {"three stray bytes at the end", attr_request({kReadme}) + std::string("\x00\x05\x00", 3),
         18, "INVALID DOC ITEM"},
    };
    // With 4096 bytes of output no case can fail for lack of room, so code and text come from the
    // request check alone. The length of 0 shows that the good documents ahead of a bad item were
    // not answered either.
    for (const auto &c : cases) {
        void *cont = nullptr;
        Reply r = call(c.input, 4096, LIB_REQ_FIRST, &cont);
        EXPECT_EQ(r.rc, c.rc) << c.what;
        EXPECT_EQ(r.diag, c.diag) << c.what;
        EXPECT_EQ(r.length, 0u) << c.what;
        EXPECT_EQ(cont, nullptr) << c.what;
    }
}

// The length of an identifier is not part of the check made up front. It counts only when the
// request gets to that document, so a too long identifier ends a request that may already have
// delivered answers.
TEST_F(AttrValues, IdentifierOver260BytesFailsWhenReachedKeepingEarlierAnswers) {
    // 8 bytes of folder and 253 of name make 261, one more than the limit.
    const std::string long_id = "C:\\DOCS\\" + std::string(253, 'a');  // 261 bytes
    ASSERT_EQ(long_id.size(), 261u);
    const auto first =
        found_answer(kReadme, "readme.txt", "C:", timestamp(1999, 12, 31, 23, 59, 58));
    const auto second = only_answer(kNotFound, "C:\\DOCS\\gone.txt");

    void *cont = nullptr;
    // The last document is valid but stands behind the failing one, so it must get no answer: the
    // reply holds exactly the two answers before the failure, although the return code is 8.
    Reply r = call(attr_request({kReadme, "C:\\DOCS\\gone.txt", long_id, kNotes}), 4096,
                   LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "INVALID DID");
    EXPECT_EQ(r.length, answer_length(first) + answer_length(second));
    EXPECT_EQ(r.answers(), (std::vector<std::vector<Field>>{first, second}));
    EXPECT_EQ(cont, nullptr);

    // Reached in a continuation: the held-over answer is delivered, then the end.
    r = call(attr_request({kReadme, kReadme, long_id}), static_cast<uint32_t>(answer_length(first)),
             LIB_REQ_FIRST, &cont);
    // The output has room for one answer only. The second is held over and the long identifier has
    // not been looked at yet, so this call still reports more to come.
    ASSERT_EQ(r.rc, 1u);
    r = call("", static_cast<uint32_t>(answer_length(first)), LIB_REQ_NEXT, &cont);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "INVALID DID");
    EXPECT_EQ(r.answers(), (std::vector<std::vector<Field>>{first}));
    // A failure in a continuation also ends the request, so the caller is left with no handle to
    // close.
    EXPECT_EQ(cont, nullptr);

    // 260 bytes are still an identifier.
    const std::string id260 = long_id.substr(0, 260);
    // One byte less passes the length check, and the document is then simply not found, which is
    // an answer and not a failed call.
    r = call(attr_request({id260}), 4096, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.answers(), (std::vector<std::vector<Field>>{only_answer(kNotFound, id260)}));
}

// ---- plain files ----------------------------------------------------------

TEST_F(AttrValues, AnswersPlainFilesByKind) {
    // The folder has to exist, so that the error for its identifier comes from the missing name
    // and not from a missing folder.
    make_dirs(root_ / "EMPTY");
    // A name that both "*" and "ab*" would match if the star were taken as a pattern. Those two
    // identifiers must still come back as not found.
    write_file(root_ / "DOCS/abc", "not a star");
    write_file(root_ / "STARS/*", "a file named by a star");
    // The date expected for this file is the one of the notes file, which differs from that of the
    // readme.
    set_mtime(root_ / "STARS/*", kLeapDay);
    // A second file beside the one named by a star, so that a pattern match would have more than
    // one candidate.
    write_file(root_ / "STARS/other", "x");
    const std::string readme_date = timestamp(1999, 12, 31, 23, 59, 58);
    const std::string notes_date = timestamp(2024, 2, 29, 12, 34, 56);
    // The line between the two negative answers: a name missing from an existing folder is not
    // found, while a folder, drive or name that cannot be resolved is a document error. The
    // identifier with a NUL inside ends at the NUL, and its answer carries only the part before
    // it. A repeated identifier is answered again, not dropped.
    const std::vector<AnswerCase> cases = {
        {kReadme, found_answer(kReadme, "readme.txt", "C:", readme_date)},
        {kNotes, found_answer(kNotes, "Notes.TXT", "C:\\DOCS", notes_date)},
        {"C:\\DOCS\\gone.txt", only_answer(kNotFound, "C:\\DOCS\\gone.txt")},
        {"C:\\DOCS\\notes.txt", only_answer(kNotFound, "C:\\DOCS\\notes.txt")},  // case counts
        {"C:\\MISSING\\x.txt", only_answer(kDocError, "C:\\MISSING\\x.txt")},
        {"C:\\DOCS", only_answer(kDocError, "C:\\DOCS")},              // a folder
        {"C:\\EMPTY\\", only_answer(kDocError, "C:\\EMPTY\\")},        // no name
        {"Q:\\readme.txt", only_answer(kDocError, "Q:\\readme.txt")},  // drive not mapped
        {"readme.txt", only_answer(kDocError, "readme.txt")},          // no backslash
        {kReadme + std::string("\0junk", 5),
         found_answer(kReadme, "readme.txt", "C:", readme_date)},
        {"C:\\STARS\\*", found_answer("C:\\STARS\\*", "*", "C:\\STARS", notes_date)},
        {"C:\\DOCS\\*", only_answer(kNotFound, "C:\\DOCS\\*")},
        {"C:\\DOCS\\ab*", only_answer(kNotFound, "C:\\DOCS\\ab*")},
        {kReadme, found_answer(kReadme, "readme.txt", "C:", readme_date)},  // asked twice
    };
    std::vector<std::vector<Field>> expected;
    void *cont = nullptr;
    Reply r = ask_cases(cases, &cont, &expected);
    // Documents that are missing or in error do not change the return code; they are told only in
    // their own answers.
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.diag, "");
    EXPECT_EQ(r.answers(), expected);
    EXPECT_EQ(cont, nullptr);
}

// ---- buffer rules and continuation ----------------------------------------

TEST_F(AttrValues, FirstAnswerMustFitTheOutput) {
    const auto readme =
        found_answer(kReadme, "readme.txt", "C:", timestamp(1999, 12, 31, 23, 59, 58));
    // The exact size of one answer, from which the capacities on both sides of the limit are
    // taken.
    const uint32_t n = static_cast<uint32_t>(answer_length(readme));
    void *cont = nullptr;
    // One byte short. An answer is never cut, and with nothing placed yet a continuation could not
    // get further at this size, so the call fails instead of reporting more.
    Reply r = call(attr_request({kReadme}), n - 1, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "AVLBUF TOO SMALL");
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(cont, nullptr);

    // The limit is inclusive: exactly n bytes are enough.
    r = call(attr_request({kReadme}), n, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.length, n);
    // Two answers filling the output exactly end the request.
    r = call(attr_request({kReadme, kReadme}), 2 * n, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.length, 2 * n);
    // With nothing held over there must be no block either, or a caller that stops at return code
    // 0 would leave it allocated.
    EXPECT_EQ(cont, nullptr);
}

// Takes the answers once in a large buffer as the reference, then repeats the request at smaller
// capacities and compares the joined bytes. A lost, doubled or reordered answer makes the two
// differ.
TEST_F(AttrValues, ContinuationDeliversEveryAnswerOnceInOrder) {
    std::vector<std::string> ids;
    for (int i = 0; i < 40; ++i) {
        std::string name = "file" + std::to_string(i) + ".txt";
        // Mixes the kinds of answer, and so their lengths. File 0 exists, file 2 is never written
        // and is not found, and file 6 is written but asked for in a folder that does not exist,
        // which gives an error.
        if (i % 3 != 2) write_file(root_ / "MANY/" + name, std::string(i, 'x'));
        ids.push_back(i % 7 == 6 ? "C:\\NOWHERE\\" + name : "C:\\MANY\\" + name);
    }
    // Starts at a value that is not success, so the check below cannot pass unless the helper sets
    // it.
    uint32_t last = 99;
    const std::string whole = all(ids, 1 << 20, &last);
    ASSERT_EQ(last, 0u);
    const auto answers = split_answers(parse_fields(whole.data(), whole.size()));
    ASSERT_EQ(answers.size(), ids.size());
    // The first field of an answer carries its identifier, which ties each answer to its place in
    // the request.
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(answers[i][0].data, ids[i]) << i;

    // The smallest capacity that can work for this request, since an answer larger than the whole
    // output ends it with 8. For the same reason the fixed capacities below must not be less than
    // this value if the names are made longer.
    size_t largest = 0;
    for (const auto &a : answers) largest = std::max(largest, answer_length(a));
    for (uint32_t cap : {static_cast<uint32_t>(largest), 100u, 250u, 1000u}) {
        int calls = 0;
        EXPECT_EQ(all(ids, cap, &last, &calls), whole) << cap;
        EXPECT_EQ(last, 0u) << cap;
        // More than one call proves that the capacity really forced a continuation; otherwise the
        // comparison would say nothing about it.
        EXPECT_GT(calls, 1) << cap;
    }
}

TEST_F(AttrValues, HeldOverAnswerComesFirstAndMustFit) {
    const auto readme =
        found_answer(kReadme, "readme.txt", "C:", timestamp(1999, 12, 31, 23, 59, 58));
    const auto gone = only_answer(kNotFound, "C:\\gone");
    const uint32_t n = static_cast<uint32_t>(answer_length(readme));
    // The short answer comes first, so that a buffer of n bytes holds it but not the readme answer
    // after it.
    const std::string input = attr_request({"C:\\gone", kReadme, kReadme});

    void *cont = nullptr;
    Reply r = call(input, n, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(r.rc, 1u);
    EXPECT_EQ(r.answers(), (std::vector<std::vector<Field>>{gone}));
    ASSERT_NE(cont, nullptr);
    // The block starts with an 8-byte mark, which callers can see through the pointer.
    EXPECT_EQ(std::string(static_cast<const char *>(cont), 8), "LSAVLHDL");
    // The held-over answer fits, the next does not: 1, not 8.
    r = call("", n + 1, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(r.rc, 1u);
    EXPECT_EQ(r.answers(), (std::vector<std::vector<Field>>{readme}));
    ASSERT_NE(cont, nullptr);
    // The held-over answer does not fit: the request is over.
    void *stale = cont;
    // The held-over answer is now the first of its call, so the rule for first answers applies:
    // one byte short is a failure, not another continuation. The old pointer was copied before
    // because this call sets the caller's own to null.
    r = call("", n - 1, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "AVLBUF TOO SMALL");
    EXPECT_EQ(r.length, 0u);
    EXPECT_EQ(cont, nullptr);
    // Its pointer holds nothing any more.
    r = call("", 4096, LIB_REQ_NEXT, &stale);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "INVALID HANDLE");
}

// Two requests are open on one context at the same time and are continued in the opposite order.
// Each must keep its own held-over answer and its own place in its list.
TEST_F(AttrValues, RequestsRunSideBySide) {
    const auto readme =
        found_answer(kReadme, "readme.txt", "C:", timestamp(1999, 12, 31, 23, 59, 58));
    const uint32_t n = static_cast<uint32_t>(answer_length(readme));
    void *a = nullptr, *b = nullptr;
    // The readme answer fills the n bytes, so the next document is held over for this request.
    Reply ra = call(attr_request({kReadme, "C:\\a1", "C:\\a2"}), n, LIB_REQ_FIRST, &a);
    // Here the short answer goes out first and the longer one for the notes file is held over.
    Reply rb = call(attr_request({"C:\\b1", kNotes}), n, LIB_REQ_FIRST, &b);
    ASSERT_EQ(ra.rc, 1u);
    ASSERT_EQ(rb.rc, 1u);
    Reply nb = call("", 4096, LIB_REQ_NEXT, &b);
    Reply na = call("", 4096, LIB_REQ_NEXT, &a);
    EXPECT_EQ(na.rc, 0u);
    EXPECT_EQ(nb.rc, 0u);
    // Reduces each answer to its identifier, which is enough to tell whose answers came back.
    auto ids = [](const std::vector<std::vector<Field>> &answers) {
        std::vector<std::string> out;
        for (const auto &x : answers) out.push_back(x[0].data);
        return out;
    };
    EXPECT_EQ(ids(na.answers()), (std::vector<std::string>{"C:\\a1", "C:\\a2"}));
    EXPECT_EQ(ids(nb.answers()), (std::vector<std::string>{kNotes}));
}

// ---- close, stale handles, request types ----------------------------------

TEST_F(AttrValues, CloseReleasesTheRequestAndTouchesNothingElse) {
    void *cont = nullptr;
    // 80 bytes take one readme answer but not two, which leaves an open request to close.
    Reply r = call(attr_request({kReadme, kReadme}), 80, LIB_REQ_FIRST, &cont);
    ASSERT_EQ(r.rc, 1u);
    // Closing sets the caller's pointer to null, so a copy is kept for the check at the end.
    void *stale = cont;
    char diag[16];
    // Fill values for the text and the length: if a close wrote to either, the comparison below
    // would show it.
    std::memset(diag, 'Z', sizeof diag);
    uint32_t length = 777;
    uint8_t out[8];
    EXPECT_EQ(m_->get_doc_attr_values(ctx_, 0, nullptr, sizeof out, LIB_REQ_CLOSE, &cont, &length,
                                      out, diag),
              0u);
    EXPECT_EQ(cont, nullptr);
    EXPECT_EQ(diag_bytes(diag), std::string(16, 'Z'));
    EXPECT_EQ(length, 777u);

    // A null pointer, or none at all, is a no-op.
    EXPECT_EQ(
        m_->get_doc_attr_values(ctx_, 0, nullptr, 0, LIB_REQ_CLOSE, &cont, &length, out, diag), 0u);
    EXPECT_EQ(
        m_->get_doc_attr_values(ctx_, 0, nullptr, 0, LIB_REQ_CLOSE, nullptr, &length, out, diag),
        0u);
    EXPECT_EQ(diag_bytes(diag), std::string(16, 'Z'));
    EXPECT_EQ(length, 777u);

    // A pointer to a request already over.
    EXPECT_EQ(
        m_->get_doc_attr_values(ctx_, 0, nullptr, 0, LIB_REQ_CLOSE, &stale, &length, out, diag),
        8u);
    EXPECT_EQ(diag_text(diag), "INVALID HANDLE");
}

TEST_F(AttrValues, HandlesThatHoldNoAttributeRequestAreRefused) {
    // A block of another list export.
    std::string drives("\xFF\xFF\xFF\xFF", 4);
    // Two drives, so that a list of groups has more than fits the 8 bytes of output and leaves a
    // live block behind. The context is made after the variable is set.
    env_.set("KVX_DRIVES", "C=" + root_.path() + ";D=" + root_ / "DOCS");
    void *ctx2 = nullptr;
    char d[16];
    ASSERT_EQ(m_->init(nullptr, nullptr, &ctx2, nullptr, nullptr, d), 0u);
    void *groups = nullptr;
    uint8_t gout[8];
    uint32_t glen = 0;
    ASSERT_EQ(m_->list_doc_groups(ctx2, 4, drives.data(), sizeof gout, LIB_REQ_FIRST, &groups,
                                  &glen, gout, d),
              1u);
    void *null_block = nullptr;
    // Tries a live block of the wrong kind and a null pointer, each with the request types that
    // need a handle.
    for (void **handle : {&groups, &null_block}) {
        for (uint32_t type : {LIB_REQ_NEXT, LIB_REQ_CLOSE}) {
            // Closing a null pointer is a no-op that returns 0, so it does not belong among the
            // refusals.
            if (type == LIB_REQ_CLOSE && *handle == nullptr) continue;
            void *before = *handle;
            Reply r = call("", 4096, type, handle);
            EXPECT_EQ(r.rc, 8u) << type;
            EXPECT_EQ(r.diag, "INVALID HANDLE") << type;
            // A refused handle stays with the caller, because the block still belongs to the other
            // list.
            EXPECT_EQ(*handle, before);
        }
    }
    // The list can still be closed with its own function, which shows that the refused calls did
    // not release its block. It is closed before its context ends.
    EXPECT_EQ(m_->list_doc_groups(ctx2, 0, nullptr, 0, LIB_REQ_CLOSE, &groups, &glen, gout, d), 0u);
    m_->end(ctx2);

    // A continuation without even a place for the handle is refused in the same way, although a
    // close without one is accepted.
    Reply r = call(attr_request({kReadme}), 4096, LIB_REQ_NEXT, nullptr);
    EXPECT_EQ(r.rc, 8u);
    EXPECT_EQ(r.diag, "INVALID HANDLE");
}

TEST_F(AttrValues, UnknownRequestTypeIsRefused) {
    // The request itself is valid and the output large, so the type is the only thing that can be
    // refused.
    for (uint32_t type : {0u, 0x41u, 199u, 0xFFu}) {
        void *cont = nullptr;
        Reply r = call(attr_request({kReadme}), 4096, type, &cont);
        EXPECT_EQ(r.rc, 8u) << type;
        EXPECT_EQ(r.diag, "INVALID REQTYPE") << type;
        EXPECT_EQ(r.length, 0u) << type;
    }
    // Only the low byte of the request type counts.
    void *cont = nullptr;
    // 0x100 combined with the first-request type leaves that type in the low byte, so the call is
    // answered as usual.
    Reply r = call(attr_request({kReadme}), 4096, 0x100 | LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 0u);
}

TEST_F(AttrValues, GroupAttributesAreNotSupported) {
    const std::string input = attr_request({kReadme});
    // The answer is the same for every type, even for 0, which the document call refuses as
    // unknown.
    for (uint32_t type : {LIB_REQ_FIRST, LIB_REQ_NEXT, LIB_REQ_CLOSE, 0u}) {
        char diag[16];
        std::memset(diag, 'Q', sizeof diag);
        // Not zero, so that the 0 expected afterwards must have been written by the call.
        uint32_t length = 4242;
        uint8_t out[64];
        // Points to no block at all. The call must neither follow it nor change it.
        void *cont = reinterpret_cast<void *>(0x1234);
        EXPECT_EQ(
            m_->get_doc_group_attr_values(ctx_, static_cast<uint32_t>(input.size()), input.data(),
                                          sizeof out, type, &cont, &length, out, diag),
            121u);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(diag_bytes(diag), std::string(16, 'Q'));
        EXPECT_EQ(cont, reinterpret_cast<void *>(0x1234));
        // Null for the context, input, handle and output gives the same code, so the refusal does
        // not depend on the arguments.
        EXPECT_EQ(m_->get_doc_group_attr_values(nullptr, 0, nullptr, 0, type, nullptr, &length,
                                                nullptr, diag),
                  121u);
    }
}
