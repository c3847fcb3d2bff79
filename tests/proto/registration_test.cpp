// Loading the vornif binding on its own must make its schema and every schema it imports known
// to the generated descriptor pool, in the layout that reflection indices depend on. This test
// does not link the bindings: it loads the library the way the runtime's loader does.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Holds the library handle for all tests of the suite. The library is not closed again, since the
// descriptors in the pool rest on data inside it.
class Registration : public testing::Test {
protected:
    // Runs once per suite and not once per test. MessageIndex inherits it, so the library is
    // opened for that suite too; opening it again in the same process returns the handle of the
    // copy already loaded.
    static void SetUpTestSuite()
    {
        // Loading runs the library's static initialisers, and these register the schemas. RTLD_NOW
        // resolves all symbols here, so a missing one fails at this point and not at a later call;
        // RTLD_GLOBAL offers the symbols to libraries loaded afterwards.
        handle_ = dlopen(VORNIF_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }

    // Returns null for a file the pool does not know, so callers assert on the result before they
    // use it.
    static const FileDescriptor* file(const std::string& name)
    {
        return DescriptorPool::generated_pool()->FindFileByName(name);
    }

    static inline void* handle_ = nullptr;
};

// Lists the direct imports in the order of the schema's import statements, which the comparisons
// below include.
std::vector<std::string> dependencies(const FileDescriptor* f)
{
    std::vector<std::string> names;
    for (int i = 0; i < f->dependency_count(); ++i) {
        names.push_back(f->dependency(i)->name());
    }
    return names;
}

TEST_F(Registration, LoadingVornifRegistersItsSchemaWithItsImports)
{
    const auto* pool = DescriptorPool::generated_pool();
    // One message from each of four packages. Only the first belongs to the library opened here;
    // the others can be found only if its dependencies were loaded and registered with it.
    EXPECT_NE(pool->FindMessageTypeByName("generated.zpb.vornif.VornCmds_Request"), nullptr);
    EXPECT_NE(pool->FindMessageTypeByName("generated.zpb.pelkif.PelkException"), nullptr);
    EXPECT_NE(pool->FindMessageTypeByName("generated.zpb.vorntypes.CentOpt"), nullptr);
    EXPECT_NE(pool->FindMessageTypeByName("dov.kiv.zpb.rr.ReplyHeader"), nullptr);

    const auto* vornif = file("Vornif.proto");
    ASSERT_NE(vornif, nullptr);
    EXPECT_EQ(vornif->package(), "generated.zpb.vornif");
    EXPECT_EQ(dependencies(vornif),
              (std::vector<std::string>{"zpb.proto", "kivTypes.proto", "Vorntypes.proto",
                                        "Pelkif.proto"}));
    ASSERT_NE(file("Pelkif.proto"), nullptr);
    EXPECT_EQ(dependencies(file("Pelkif.proto")),
              (std::vector<std::string>{"zpb.proto", "kivTypes.proto", "Vorntypes.proto"}));
    ASSERT_NE(file("Vorntypes.proto"), nullptr);
    EXPECT_EQ(dependencies(file("Vorntypes.proto")),
              (std::vector<std::string>{"zpb.proto", "kivTypes.proto"}));
}

// Each schema's code lives in exactly one library; a second copy would register the file twice.
TEST_F(Registration, EachSchemaComesFromTheLibraryThatOwnsIt)
{
    // The symbols are the descriptor tables protoc emits for each schema file, with the dot of
    // ".proto" written as _2e. The last two schemas share one library.
    const std::pair<const char*, const char*> owners[] = {
        {"descriptor_table_Vornif_2eproto", "libkiv-zpb-vornif.so"},
        {"descriptor_table_Pelkif_2eproto", "libkiv-zpb-pelkif.so"},
        {"descriptor_table_Vorntypes_2eproto", "libkiv-zpb-vorntypes.so"},
        {"descriptor_table_zpb_2eproto", "libkiv-zpb.so"},
        {"descriptor_table_kivTypes_2eproto", "libkiv-zpb.so"},
    };
    for (const auto& [symbol, library] : owners) {
        // dlsym on a handle also searches the libraries it depends on, so all five symbols are
        // reachable from the one handle. dladdr then tells which library the address lies in;
        // unlike many C calls it returns 0 on failure.
        void* address = dlsym(handle_, symbol);
        ASSERT_NE(address, nullptr) << symbol;
        Dl_info info{};
        ASSERT_NE(dladdr(address, &info), 0) << symbol;
        const std::string file = info.dli_fname;
        // Keeps the text after the last slash. If there is none, rfind returns npos and adding 1
        // wraps to 0, so the whole name is compared.
        EXPECT_EQ(file.substr(file.rfind('/') + 1), library) << symbol;
    }
}

struct Layout {
    const char* file;
    const char* package;
    // Counts top-level messages only, as message_type_count does; nested ones would not show here.
    int messages;
    int enumerations;
};

TEST_F(Registration, SchemasHaveTheirCounts)
{
    // The counts fit the last indices tested in MessageIndex: 76, 10 and 29, each one less than
    // the number of messages. A new message changes both places.
    for (const Layout& l : {Layout{"Vornif.proto", "generated.zpb.vornif", 77, 2},
                            Layout{"Vorntypes.proto", "generated.zpb.vorntypes", 11, 4},
                            Layout{"Pelkif.proto", "generated.zpb.pelkif", 30, 0}}) {
        const auto* f = file(l.file);
        ASSERT_NE(f, nullptr) << l.file;
        EXPECT_EQ(f->package(), l.package);
        EXPECT_EQ(f->message_type_count(), l.messages) << l.file;
        EXPECT_EQ(f->enum_type_count(), l.enumerations) << l.file;
        EXPECT_EQ(f->service_count(), 0);
        EXPECT_EQ(f->extension_count(), 0);
        // Under proto2 a field keeps its presence and may be required, and the envelopes depend on
        // both.
        EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
    }
}

struct Index {
    const char* name;
    int index;
};

void PrintTo(const Index& i, std::ostream* os) { *os << i.name; }

// Registration already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MessageIndex : public Registration, public testing::WithParamInterface<Index> {};

TEST_P(MessageIndex, StandsAtItsPlaceInTheFile)
{
    const auto* message = DescriptorPool::generated_pool()->FindMessageTypeByName(GetParam().name);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->index(), GetParam().index);
}

// The samples sit at the ends of each run of messages, so an insertion or a swap across groups
// shifts at least one. In vornif the arguments take 6 to 35 and the results 38 to 67 in the same
// command order: Ping is at 12 = 6 + 6 and at 44 = 38 + 6.
INSTANTIATE_TEST_SUITE_P(
    Schemas, MessageIndex,
    testing::Values(Index{"generated.zpb.vornif.VornException", 0},
                    Index{"generated.zpb.vornif.StartGuidingArgs", 1},
                    Index{"generated.zpb.vornif.RecordTelemArgs", 5},
                    Index{"generated.zpb.vornif.VornCmds_SetCOpt_In", 6},
                    Index{"generated.zpb.vornif.VornCmds_Ping_In", 12},
                    Index{"generated.zpb.vornif.VornCmds_StopTelemetryRecording_In", 35},
                    Index{"generated.zpb.vornif.VornCmds_Call", 36},
                    Index{"generated.zpb.vornif.VornCmds_Request", 37},
                    Index{"generated.zpb.vornif.VornCmds_SetCOpt_Out", 38},
                    Index{"generated.zpb.vornif.VornCmds_Ping_Out", 44},
                    Index{"generated.zpb.vornif.VornCmds_StopTelemetryRecording_Out", 67},
                    Index{"generated.zpb.vornif.VornCmds_Return", 68},
                    Index{"generated.zpb.vornif.VornCmds_Reply", 69},
                    Index{"generated.zpb.vornif.TelFunction", 70},
                    Index{"generated.zpb.vornif.VornNetworkPerformanceTel", 76},
                    Index{"generated.zpb.vorntypes.InterfaceControlArgs", 0},
                    Index{"generated.zpb.vorntypes.Dummy", 1},
                    Index{"generated.zpb.vorntypes.CentOpt", 4},
                    Index{"generated.zpb.vorntypes.HafoTopicOut", 10},
                    Index{"generated.zpb.pelkif.VornOutputData", 0},
                    Index{"generated.zpb.pelkif.PelkException", 1},
                    Index{"generated.zpb.pelkif.PelkCmds_Handover_In", 2},
                    Index{"generated.zpb.pelkif.PelkCmds_Call", 14},
                    Index{"generated.zpb.pelkif.PelkCmds_Request", 15},
                    Index{"generated.zpb.pelkif.PelkCmds_Handover_Out", 16},
                    Index{"generated.zpb.pelkif.PelkCmds_Return", 28},
                    Index{"generated.zpb.pelkif.PelkCmds_Reply", 29}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores in names. Cutting the common
        // prefix leaves a single dot, so "generated.zpb.vornif.VornCmds_Call" becomes
        // "vornif_VornCmds_Call".
        std::string name = std::string(info.param.name).substr(std::string("generated.zpb.").size());
        name[name.find('.')] = '_';
        return name;
    });

TEST_F(Registration, EnumerationsStandInDescriptionOrder)
{
    const auto* vorntypes = file("Vorntypes.proto");
    ASSERT_NE(vorntypes, nullptr);
    const std::vector<std::string> expected{"DataFlow", "TelescopeSystem", "CtrlMode", "Camera"};
    for (int i = 0; i < vorntypes->enum_type_count(); ++i) {
        // at throws if the schema has more enumerations than the list, where an index would read
        // past its end. The exact number is checked in SchemasHaveTheirCounts.
        EXPECT_EQ(vorntypes->enum_type(i)->name(), expected.at(i));
    }
    const auto* vornif = file("Vornif.proto");
    ASSERT_NE(vornif, nullptr);
    EXPECT_EQ(vornif->enum_type(0)->name(), "DisturbanceInjectionInterface");
    EXPECT_EQ(vornif->enum_type(1)->name(), "TelemExtractionInterface");
    // value takes the place in the list and number gives the value on the wire. They are separate
    // properties, and both are 5 here, the 08 05 of the RecordTelemArgs bytes.
    EXPECT_EQ(vornif->enum_type(1)->value(5)->name(), "TELEM_M4");
    EXPECT_EQ(vornif->enum_type(1)->value(5)->number(), 5);
}

// The labels and the oneof membership are what the wire bytes alone cannot show: they decide
// which messages the strict parse rejects and which members exclude each other.
TEST_F(Registration, EnvelopesHaveTheirLabelsAndOneofs)
{
    const auto* pool = DescriptorPool::generated_pool();
    const auto* request = pool->FindMessageTypeByName("generated.zpb.vornif.VornCmds_Request");
    const auto* reply = pool->FindMessageTypeByName("generated.zpb.vornif.VornCmds_Reply");
    const auto* call = pool->FindMessageTypeByName("generated.zpb.vornif.VornCmds_Call");
    const auto* result = pool->FindMessageTypeByName("generated.zpb.vornif.VornCmds_Ping_Out");
    ASSERT_TRUE(request && reply && call && result);

    // With both labels required, a request lacking its header or data fails the strict parse. In
    // the reply the data is optional, so a reply may consist of a header with an error code alone.
    EXPECT_EQ(request->FindFieldByName("header")->label(), FieldDescriptor::LABEL_REQUIRED);
    EXPECT_EQ(request->FindFieldByName("header")->message_type()->full_name(),
              "dov.kiv.zpb.rr.RequestHeader");
    EXPECT_EQ(request->FindFieldByName("data")->label(), FieldDescriptor::LABEL_REQUIRED);
    EXPECT_EQ(reply->FindFieldByName("header")->message_type()->full_name(),
              "dov.kiv.zpb.rr.ReplyHeader");
    EXPECT_EQ(reply->FindFieldByName("data")->label(), FieldDescriptor::LABEL_OPTIONAL);
    EXPECT_EQ(result->FindFieldByNumber(1)->name(), "retval");
    // Descriptors keep the spelling of the schema, while the C++ accessors are in lower case, as
    // in mutable_exvornexception.
    EXPECT_EQ(result->FindFieldByNumber(2)->name(), "exVornException");

    // Asserted before oneof_decl(0) is read, which needs at least one oneof. The 30 members match
    // the 30 argument messages at indices 6 to 35.
    ASSERT_EQ(call->oneof_decl_count(), 1);
    EXPECT_EQ(call->oneof_decl(0)->name(), "request");
    EXPECT_EQ(call->oneof_decl(0)->field_count(), 30);
    EXPECT_EQ(call->FindFieldByNumber(26)->name(), "ApplyParamsToCoProcessingTask");
    EXPECT_EQ(call->FindFieldByNumber(26)->message_type()->name(),
              "VornCmds_ApplyParamsToCoProcessingTask_In");
    EXPECT_EQ(pool->FindMessageTypeByName("generated.zpb.vornif.VornCmds_Return")
                  ->oneof_decl(0)
                  ->name(),
              "reply");

    const auto* blockArgs = pool->FindMessageTypeByName("generated.zpb.vornif.BlockArgs");
    // Packing is part of the wire form: without it each value would carry its own key. The parser
    // would still accept that, but the encoded bytes would differ.
    EXPECT_TRUE(blockArgs->FindFieldByName("values")->is_packed());
    const auto* sim = pool->FindMessageTypeByName("generated.zpb.vorntypes.SimCentErrors");
    EXPECT_TRUE(sim->FindFieldByName("wfs_gp1_err")->is_repeated());
    EXPECT_FALSE(sim->FindFieldByName("wfs_gp1_err")->is_packed());
}

}  // namespace
