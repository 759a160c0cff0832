#pragma once

// A certificate authority of the test's own, made with openssl, and a server
// certificate it signed for 127.0.0.1 (an IP address entry only, so a request
// to "localhost" fails the host check). Hand serverCert and serverKey to
// StandinOptions to serve HTTPS; trust caFile on the client side. No system
// store knows the authority, so a client that does not trust caFile must fail.
// Tests check for openssl first (REQUIRE_TOOL); with openssl there, a
// certificate that cannot be made throws, and the test fails.

#include "support/testFiles.h"

#include <stdexcept>
#include <string>

namespace testSupport
{

class TestCertificates
{
public:
    explicit TestCertificates(const std::string& authorityName = "Gravelume Test CA")
        : folder("gravelume-certs")
    {
        const std::string dir = folder.path.string();
        folder.write("server.ext", "basicConstraints=CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                   "extendedKeyUsage=serverAuth\n"
                                   "subjectAltName=IP:127.0.0.1\n");
        // EC keys: far quicker to make than RSA ones.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        run("openssl req -x509" + key + " -keyout '" + dir + "/ca.key' -out '" + dir + "/ca.pem' -days 2" +
            " -subj '/CN=" + authorityName + "' -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        run("openssl req" + key + " -keyout '" + dir + "/server.key' -out '" + dir + "/server.csr'" +
            " -subj '/CN=127.0.0.1'");
        run("openssl x509 -req -in '" + dir + "/server.csr' -CA '" + dir + "/ca.pem' -CAkey '" + dir +
            "/ca.key' -CAcreateserial -out '" + dir + "/server.pem' -days 2 -extfile '" + dir +
            "/server.ext'");
        caFile = folder.file("ca.pem");
        serverCert = folder.file("server.pem");
        serverKey = folder.file("server.key");
    }

    std::string caFile;
    std::string serverCert;
    std::string serverKey;

private:
    static void run(const std::string& command)
    {
        if (!runCommand(command + " 2>&1"))
            throw std::runtime_error("openssl failed: " + command);
    }

    TempFolder folder;
};

} // namespace testSupport
