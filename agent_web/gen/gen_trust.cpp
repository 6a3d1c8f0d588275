// Build-time generator of the built-in trust data: the root certificates the
// direct route trusts and the Certificate Transparency logs it knows.
//
//   gen_trust <out.cpp> <ct-logs.tsv> <root.crt>...
//
// It refuses (non-zero exit) a log whose id is not the SHA-256 of its key, and
// a certificate file that does not parse.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    if (!text.empty() && text.back() == '=') --len;
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

std::string base64_encode(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string literal(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: gen_trust <out.cpp> <ct-logs.tsv> <root.crt>...\n";
        return 2;
    }
    std::ostringstream out;
    out << "// Generated at build time; do not edit.\n#include \"agent_web/trust_data.hpp\"\n\n"
           "namespace agent_web::trust_data {\n\nconst std::vector<std::string_view>& root_certificates() {\n"
           "    static const std::vector<std::string_view> roots = {\n";
    int roots = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string pem = read_file(argv[i]);
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (cert == nullptr) {
            std::cerr << "gen_trust: not a PEM certificate: " << argv[i] << "\n";
            return 1;
        }
        X509_free(cert);
        out << "        std::string_view(" << literal(pem) << ", " << pem.size() << "),\n";
        ++roots;
    }
    out << "    };\n    return roots;\n}\n\nconst std::vector<CtLogEntry>& ct_logs() {\n"
           "    static const std::vector<CtLogEntry> logs = {\n";
    std::istringstream tsv(read_file(argv[2]));
    std::string line;
    int logs = 0;
    while (std::getline(tsv, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto t1 = line.find('\t');
        const auto t2 = line.find('\t', t1 + 1);
        if (t1 == std::string::npos || t2 == std::string::npos) {
            std::cerr << "gen_trust: malformed log line: " << line << "\n";
            return 1;
        }
        const std::string name = line.substr(0, t1);
        const std::string id = line.substr(t1 + 1, t2 - t1 - 1);
        std::string key = line.substr(t2 + 1);
        while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
        const std::string der = base64_decode(key);
        unsigned char digest[32];
        EVP_Digest(der.data(), der.size(), digest, nullptr, EVP_sha256(), nullptr);
        if (der.empty() || base64_encode(digest, sizeof digest) != id) {
            std::cerr << "gen_trust: log id is not the SHA-256 of its key: " << name << "\n";
            return 1;
        }
        out << "        {" << literal(name) << ", " << literal(id) << ", " << literal(key) << "},\n";
        ++logs;
    }
    out << "    };\n    return logs;\n}\n\n}  // namespace agent_web::trust_data\n";
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
        std::cerr << "gen_trust: cannot write " << argv[1] << "\n";
        return 1;
    }
    std::cout << "gen_trust: " << roots << " roots, " << logs << " logs\n";
    return 0;
}
