/*
 * Checks the signed manifest that comes with an update package and hashes the package for
 * comparison with it. The manifest is four "key value" lines in fixed order: format, version,
 * sha256 and signature, where the Ed25519 signature covers the exact bytes of the first three.
 * read_signed_manifest returns the version and digest only once that signature holds; comparing
 * them with the offer and with file_sha256 is left to the caller.
 */
#include "update/package_signature.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

namespace {

// "1f" gives 1 * 16 + 15 = 31. Empty text gives an empty vector rather than a failure, so callers
// must check the size as well.
std::optional<std::vector<unsigned char>> from_hex(std::string_view text)
{
    if (text.size() % 2)
        return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = digit(text[i]);
        int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

// "key value\n" at the front of `text`; moves past it.
std::optional<std::string_view> take_line(std::string_view& text, std::string_view key)
{
    auto end = text.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = text.substr(0, end);
    // The key must be followed directly by a space, so "format2 x" does not pass for "format". On
    // failure `text` stays where it was.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ')
        return std::nullopt;
    text.remove_prefix(end + 1);
    return line.substr(key.size() + 1);
}

bool verify_ed25519(std::string_view message, const std::vector<unsigned char>& signature,
                    const std::vector<unsigned char>& key)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL verifies it in one
    // call over the whole message.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // OpenSSL can also return a negative value on error, so only exactly 1 counts as verified.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size())
        == 1;
}

const std::string bad_signature = "Chữ ký bản cập nhật không hợp lệ, không cài";

}

bool is_public_key_text(std::string_view public_key_hex)
{
    auto key = from_hex(public_key_hex);
    return key && key->size() == 32;
}

std::expected<PackageManifest, std::string> read_signed_manifest(std::string_view file, std::string_view public_key_hex)
{
    auto key = from_hex(public_key_hex);
    if (!key || key->size() != 32)
        return std::unexpected(std::string(no_key_text));
    if (file.size() > signature_file_limit)
        return std::unexpected(bad_signature);
    std::string_view rest = file;
    auto format = take_line(rest, "format");
    auto version = take_line(rest, "version");
    auto sha256 = take_line(rest, "sha256");
    // What the three lines consumed, newlines included. In a 250-byte file the signature line
    // takes 9 + 1 + 128 + 1 = 139 bytes, which leaves 111 signed. If a line was missing, the check
    // below rejects the file before this is used.
    std::string_view signed_part = file.substr(0, file.size() - rest.size());
    auto signature_hex = take_line(rest, "signature");
    if (!format || !version || !sha256 || !signature_hex || !rest.empty())
        return std::unexpected(bad_signature);
    auto signature = from_hex(*signature_hex);
    if (!signature || signature->size() != 64 || !verify_ed25519(signed_part, *signature, *key))
        return std::unexpected(bad_signature);
    // Judged after the signature, when the fields are known to be the signer's own.
    if (*format != manifest_format || sha256->size() != 64 || !from_hex(*sha256))
        return std::unexpected(bad_signature);
    std::string digest(*sha256);
    for (char& c : digest)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return PackageManifest { std::string(*version), digest };
}

std::expected<std::string, std::string> file_sha256(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("SHA-256 unavailable"));
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes still count:
        // 100,000 bytes arrive as 65,536 and then 34,464.
        if (in.gcount() > 0)
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end also stops the loop; only bad() tells a real read error from it.
    if (in.bad())
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &length);
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
        text += fmt::format("{:02x}", digest[i]);
    return text;
}
