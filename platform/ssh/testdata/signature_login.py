# Logs in with a listed key twice: once with a signature over other data,
# once with a real one. Prints "forged: <accepted|refused>" and
# "genuine: <accepted|refused>".
import sys

import paramiko

host, port, keyfile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
real = paramiko.Ed25519Key.from_private_key_file(keyfile)


class Forged(paramiko.Ed25519Key):
    def sign_ssh_data(self, data, algorithm=None):
        return real.sign_ssh_data(b"not the session's data")


def attempt(key):
    t = paramiko.Transport((host, port))
    try:
        t.start_client(timeout=10)
        t.auth_publickey("someone", key)
        return "accepted" if t.is_authenticated() else "refused"
    except paramiko.AuthenticationException:
        return "refused"
    finally:
        t.close()


print("forged:", attempt(Forged(filename=keyfile)))
print("genuine:", attempt(real))
