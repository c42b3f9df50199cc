#!/usr/bin/python3
"""Creates the test identities in a freshly bootstrapped Keystone database.

  /usr/bin/python3 scripts/peers/keystone-seed.py KEYSTONE_CONF USERS_JSON

Runs inside Keystone's own Python (Debian's /usr/bin/python3), through the same
managers that `keystone-manage bootstrap` uses, before the server starts. It works
in-process rather than through the HTTP API because the API always gives a new
project a random id, while the sample data of the test Prometheus needs fixed
project ids (scripts/peers/projects.json). Safe to run again: what exists is kept.

USERS_JSON: {"projects": {"p1": "<id>", ...},
             "users": {"alice": {"password": "...", "project": "p1", "role": "member"}, ...}}
"""

import json
import sys
import uuid


def main():
    confPath, usersPath = sys.argv[1], sys.argv[2]
    with open(usersPath, encoding="utf-8") as f:
        layout = json.load(f)

    import keystone.conf
    from keystone.common import driver_hints, provider_api, sql
    from keystone import exception
    from keystone.server import backends

    conf = keystone.conf.CONF
    keystone.conf.configure()
    sql.initialize()
    keystone.conf.set_default_for_default_log_levels()
    conf(args=["--config-file", confPath], project="keystone", default_config_files=[])
    keystone.conf.setup_logging()
    backends.load_backends()
    providers = provider_api.ProviderAPIs
    domainId = conf.identity.default_domain_id

    def roleId(name):
        hints = driver_hints.Hints()
        hints.add_filter("name", name)
        found = providers.role_api.list_roles(hints=hints)
        if found:
            return found[0]["id"]
        newId = uuid.uuid4().hex
        providers.role_api.create_role(newId, {"id": newId, "name": name})
        return newId

    projectIds = {}
    for name, projectId in layout["projects"].items():
        try:
            providers.resource_api.create_project(
                projectId, {
                    "id": projectId,
                    "name": name,
                    "domain_id": domainId,
                    "parent_id": domainId,
                    "is_domain": False,
                    "enabled": True,
                    "description": "test project " + name,
                })
        except exception.Conflict:
            pass
        projectIds[name] = projectId

    for name, user in layout["users"].items():
        project = user["project"]
        if project not in projectIds:
            projectIds[project] = providers.resource_api.get_project_by_name(project,
                                                                             domainId)["id"]
        try:
            ref = providers.identity_api.get_user_by_name(name, domainId)
        except exception.UserNotFound:
            ref = providers.identity_api.create_user({
                "name": name,
                "domain_id": domainId,
                "password": user["password"],
                "enabled": True,
            })
        try:
            providers.assignment_api.create_grant(roleId(user["role"]),
                                                  user_id=ref["id"],
                                                  project_id=projectIds[project])
        except exception.Conflict:
            pass
    print("seeded %d projects and %d users" % (len(layout["projects"]), len(layout["users"])))


if __name__ == "__main__":
    main()
