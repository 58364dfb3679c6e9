// The client module's attribute values of plain files and mail messages,
// continued and abandoned, with every platform call made to fail in turn. A
// document whose look-up fails is answered as an error of that document; the
// request goes on with the others.
#include <gtest/gtest.h>

#include <algorithm>

#include "kvxlib.h"
#include "tests/reliability/fault_matrix.h"
#include "tests/reliability/matrix_tree.h"

using namespace kvxtest;

namespace {

const std::vector<std::string> kIds = {
    "C:\\F\\a.txt",         "C:\\F\\b.txt",           "C:\\F\\missing.txt",
    "C:\\M\\in.rmail\\k1@host", "C:\\M\\in.rmail\\k2@host", "C:\\M\\in.rmail\\gone@host",
    "C:\\NOFOLDER\\x.txt"};

std::string attribute_request() {
    std::string in;
    for (const char *a : {"NM", "LO", "DT", "TI"}) in += field(kFidAtid, a);
    for (const auto &id : kIds) in += field(kFidDid, id);
    return in;
}

std::vector<std::string> answers(const std::string &data) {
    return split_items(data, {kFidDid, kFidNotFound, kFidDocError});
}

// The answer of a document whose look-up failed: its identifier alone.
std::string error_answer(const std::string &answer) {
    if (answer.size() < 5) return "";
    std::string id = answer.substr(5, (static_cast<uint8_t>(answer[0]) << 8 |
                                       static_cast<uint8_t>(answer[1])) - 5);
    return field(kFidDocError, id);
}

MatrixPath attribute_path(const std::string &name, int close_after) {
    MatrixPath p;
    p.name = "attributes/" + name;
    std::string input = attribute_request();
    p.run = [=](Host &h) {
        if (h.init()) h.list("attributes", &LIB_GET_DOC_ATTR_VALUES, input, 120, close_after);
    };
    p.expects = {
        {Op::allocate, "INIT", nullptr, 0, LIB_RC_ERROR, "LSD ALLOC ERR"},
        {Op::allocate, "FIRST", nullptr, 1, LIB_RC_ERROR, "DL ALLOC ERROR"},
        {Op::allocate, "FIRST", nullptr, 2, LIB_RC_ERROR, "LDA ALLOC ERROR"},
        {Op::allocate, "FIRST", nullptr, 3, LIB_RC_ERROR, "AVL ALLOC ERROR"},
    };
    // Answers may turn into errors of their documents; the request itself
    // still ends as the clean one did, and every other answer stands.
    p.permitted = [](const Unit &got, const Unit &ref, const Injected &) -> std::string {
        const Step &g = got.steps.back(), &r = ref.steps.back();
        if (g.call != r.call || g.rc != r.rc) return "the request ended otherwise";
        auto ga = answers(got.data), ra = answers(ref.data);
        // An abandoned request may have got further when errors are shorter.
        if (g.call == Call::list_close) ga.resize(std::min(ga.size(), ra.size()));
        if (ga.size() != ra.size()) return "another number of answers";
        for (size_t i = 0; i < ga.size(); ++i)
            if (ga[i] != ra[i] && ga[i] != error_answer(ra[i])) return "an answer changed";
        return "";
    };
    return p;
}

}  // namespace

TEST_F(MatrixTree, AttributeValuesContinued) { matrix(attribute_path("continued", 0)); }

TEST_F(MatrixTree, AttributeValuesAbandoned) { matrix(attribute_path("closed", 2)); }
