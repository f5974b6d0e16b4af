/*
 * Turns a model folder into a callable object and runs it. load() reads and parses the signature,
 * copies the graph into a memory file while hashing it, imports that copy and calls it once on
 * placeholder inputs, so that a graph unlike its signature is refused before an object exists.
 * predict() then puts the caller's named values into signature order, calls the imported function,
 * evaluates and names the results. Library work goes through insideRuntime(), which sorts failures
 * into two kinds, and takes the MLX lock, which the destructor also needs.
 */
#include "engines/CompiledModels/CompiledModel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <mlx/export.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/ExceptionCatcher/ModelRuntimeException.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"

namespace bc::modelrt {

namespace mx = mlx::core;

namespace {

constexpr const char* kSignatureFile = "signature.json";
constexpr const char* kRuntimeExceptionName = "ModelRuntimeError";

// Gives "[1, 2, 3]" for {1, 2, 3} and "[]" for no axes; the separator goes before each axis but
// the first.
std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

// Widens the library's 32-bit axes to the signature's 64-bit ones, so that the two vectors can be
// compared directly.
std::vector<std::int64_t> shapeOf(const mx::array& array) {
    return std::vector<std::int64_t>(array.shape().begin(), array.shape().end());
}

std::string dtypeText(mx::Dtype dtype) {
    if (dtype == mx::float16) return "float16";
    if (dtype == mx::float32) return "float32";
    if (dtype == mx::int32) return "int32";
    if (dtype == mx::float64) return "float64";
    if (dtype == mx::bfloat16) return "bfloat16";
    return "another element type";
}

// The match is exact: a value of shape [4] does not pass for [1, 4], and nothing is broadcast or
// cast. Only shape and element type are looked at, so an unevaluated array can be checked, as
// load() does with its trial outputs.
void checkMatches(const FeatureDescription& feature, const mx::array& value, const std::string& role) {
    if (shapeOf(value) != feature.shape)
        throw CompiledModelError(role + " \"" + feature.name + "\" has the shape " + shapeText(shapeOf(value)) +
                                 " instead of " + shapeText(feature.shape));
    if (value.dtype() != dtypeOf(feature.type))
        throw CompiledModelError(role + " \"" + feature.name + "\" is " + dtypeText(value.dtype()) + " instead of " +
                                 std::string(elementTypeName(feature.type)));
}

// Copies the graph into a sealed anonymous memory file while hashing it, so
// the bytes the library reads are exactly the bytes that were checked,
// whatever happens to the file on disk afterwards.
fs::UniqueFd verifiedGraphCopy(const std::filesystem::path& path, const std::string& expectedSha256) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting if the name belongs to a FIFO, which the file type test below then rejects.
    fs::UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!source) throw CompiledModelError("the graph " + path.filename().string() + " cannot be opened: " + std::strerror(errno));
    struct stat info {};
    // Asks the open descriptor rather than the path, so the answer concerns the very file that is
    // read below.
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw CompiledModelError("the graph " + path.filename().string() + " is not a file");
    // Seals can be added later only to a memory file created with MFD_ALLOW_SEALING.
    fs::UniqueFd copy(::memfd_create("compiled-graph", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) throw CompiledModelError(std::string("no memory file for the graph: ") + std::strerror(errno));
    crypto::Sha256 digest;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before any byte arrived; nothing was hashed or copied,
            // so the read is simply repeated.
            if (errno == EINTR) continue;
            throw CompiledModelError("the graph " + path.filename().string() + " cannot be read: " + std::strerror(errno));
        }
        if (got == 0) break;
        // Digest and copy take the same `got` bytes from the same buffer. Reading the source a
        // second time for either would break the tie between what was hashed and what is imported.
        digest.update(buffer.data(), std::size_t(got));
        fs::writeAll(copy.get(), std::string_view(buffer.data(), std::size_t(got)), "compiled-graph");
    }
    const crypto::Sha256Digest value = digest.finish();
    // Compared as text, which is why the signature parser insists on lower-case digits.
    if (crypto::toHex(value) != expectedSha256)
        throw CompiledModelError("the graph " + path.filename().string() + " does not match its signature's digest");
    ::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return copy;
}

template <class F>
auto insideRuntime(F&& f) -> decltype(f()) {
    // When a handler below runs, unwinding has already released a lock_guard held inside f, so
    // settleAfterFailure() is called without that lock. The two model error types are passed on
    // unchanged ahead of the general handler; otherwise an output mismatch found inside f could
    // reach the caller as a runtime failure.
    try {
        return f();
    } catch (const CompiledModelError&) {
        throw;
    } catch (const ModelRuntimeException&) {
        throw;
    } catch (const std::exception& error) {
        mlxrt::detail::settleAfterFailure();
        throw ModelRuntimeException(kRuntimeExceptionName, std::string(error.what()));
    }
}

}  // namespace

// Members are destroyed in reverse order, so the imported function goes before the descriptor of
// the memory file it was imported from.
struct CompiledModel::Graph {
    fs::UniqueFd memory;
    std::optional<mx::ImportedFunction> function;
};

// Linear search returning the first match. The pointer refers into `values` and is valid only as
// long as that vector is neither changed nor destroyed.
const mx::array* featureValue(const FeatureValues& values, std::string_view name) {
    for (const auto& [key, value] : values)
        if (key == name) return &value;
    return nullptr;
}

mx::Dtype dtypeOf(ElementType type) {
    switch (type) {
        case ElementType::float16: return mx::float16;
        case ElementType::float32: return mx::float32;
        case ElementType::int32: return mx::int32;
    }
    // Reached only by a value outside the enumerators; a new ElementType needs its own case above,
    // or it would be taken for float32.
    return mx::float32;
}

CompiledModel::CompiledModel(std::filesystem::path folder, ComputeUnits units, ModelSignature signature,
                             std::unique_ptr<Graph> graph)
    : folder_(std::move(folder)), units_(units), signature_(std::move(signature)), graph_(std::move(graph)) {}

CompiledModel::~CompiledModel() {
    // The imported graph's arrays are the library's; drop them under its lock.
    std::lock_guard lock(mlxrt::mlxLock());
    // Reset explicitly while the lock is held: members are otherwise destroyed after this body,
    // when the guard has already let go.
    graph_.reset();
}

std::shared_ptr<CompiledModel> CompiledModel::load(const std::filesystem::path& folder, ComputeUnits units) {
    std::error_code error;
    // The error_code overload makes an inaccessible path count as "not a folder" instead of
    // throwing a filesystem_error.
    if (!std::filesystem::is_directory(folder, error))
        throw CompiledModelError(folder.filename().string() + " is not a compiled model folder");
    const std::filesystem::path signaturePath = folder / kSignatureFile;
    std::string text;
    // symlink_status does not follow links, so a signature.json that is a symbolic link is
    // reported as missing.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(signaturePath, error)))
        throw CompiledModelError(folder.filename().string() + "/" + kSignatureFile + " is missing");
    try {
        text = fs::readFile(signaturePath, kMaxSignatureBytes + 1);
    } catch (const std::exception& readError) {
        throw CompiledModelError(folder.filename().string() + "/" + kSignatureFile + " cannot be read: " + readError.what());
    }
    ModelSignature signature;
    try {
        signature = parseModelSignature(text);
    } catch (const ModelSignatureError& parseError) {
        throw CompiledModelError(folder.filename().string() + "/" + parseError.description());
    }
    auto graph = std::make_unique<Graph>();
    // Done before the runtime is entered, so a digest mismatch stays a CompiledModelError and the
    // library never sees the graph.
    graph->memory = verifiedGraphCopy(folder / signature.graphFile, signature.graphSha256);
    insideRuntime([&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        // Opening the /proc path gives a fresh file offset at zero, whereas the descriptor's own
        // offset stands at the end after the copying. The descriptor must still be open here,
        // since the path names it by number.
        graph->function.emplace(mx::import_function("/proc/self/fd/" + std::to_string(graph->memory.get())));
        // Shapes only: the placeholders are never evaluated.
        mx::Args placeholders;
        for (const FeatureDescription& input : signature.inputs)
            placeholders.push_back(mx::zeros(mx::Shape(input.shape.begin(), input.shape.end()), dtypeOf(input.type)));
        // Calls the graph with the signature's input shapes and types. An exception from the
        // library becomes a ModelRuntimeException, while a wrong output count, shape or type below
        // is a CompiledModelError.
        const std::vector<mx::array> outputs = (*graph->function)(placeholders);
        if (outputs.size() != signature.outputs.size())
            throw CompiledModelError(folder.filename().string() + " yields " + std::to_string(outputs.size()) +
                                     " outputs, its signature lists " + std::to_string(signature.outputs.size()));
        for (std::size_t i = 0; i < outputs.size(); ++i) checkMatches(signature.outputs[i], outputs[i], "output");
        return 0;
    });
    // The constructor is private, so std::make_shared could not reach it. The signature is moved
    // only now, after the trial call has finished using it.
    return std::shared_ptr<CompiledModel>(new CompiledModel(folder, units, std::move(signature), std::move(graph)));
}

FeatureValues CompiledModel::predict(const FeatureValues& inputs) const {
    // Equal counts plus a successful lookup of each signature name leave no room for extras,
    // because the parser keeps names unique. For inputs a and b, {a, a} passes the count but fails
    // on b, and {a, b, b} fails the count.
    if (inputs.size() != signature_.inputs.size())
        throw CompiledModelError("the model takes " + std::to_string(signature_.inputs.size()) + " inputs, got " +
                                 std::to_string(inputs.size()));
    mx::Args arguments;
    for (const FeatureDescription& feature : signature_.inputs) {
        const mx::array* value = featureValue(inputs, feature.name);
        if (value == nullptr) throw CompiledModelError("the input \"" + feature.name + "\" is missing");
        checkMatches(feature, *value, "input");
        // The graph takes its arguments by position, so they follow the signature's order and not
        // the caller's.
        arguments.push_back(*value);
    }
    return insideRuntime([&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        std::vector<mx::array> outputs = (*graph_->function)(arguments);
        if (outputs.size() != signature_.outputs.size())
            throw CompiledModelError("the model yielded " + std::to_string(outputs.size()) + " outputs");
        // The call above only builds a lazy graph; evaluating here, under the lock, makes
        // computation errors surface inside insideRuntime() and not at the caller's first read.
        mx::eval(outputs);
        FeatureValues result;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            checkMatches(signature_.outputs[i], outputs[i], "output");
            result.emplace_back(signature_.outputs[i].name, std::move(outputs[i]));
        }
        return result;
    });
}

}  // namespace bc::modelrt
