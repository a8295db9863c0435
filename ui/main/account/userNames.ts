// The names the user menu shows for the signed-in user.

export interface NamedUser {
  id?: string;
  email?: string | null;
  name?: string | null;
}

const present = (s: string | null | undefined): s is string => typeof s === "string" && s !== "";

// On the user button: the name's first word, else the e-mail, else "User".
export function shortName(user: NamedUser | null | undefined): string {
  if (present(user?.name)) {
    const blank = user.name.indexOf(" ");
    return blank < 0 ? user.name : user.name.slice(0, blank);
  }
  if (present(user?.email)) return user.email;
  return "User";
}

// At the top of the menu: the name, else the e-mail, else "User".
export function fullName(user: NamedUser | null | undefined): string {
  if (present(user?.name)) return user.name;
  if (present(user?.email)) return user.email;
  return "User";
}

export function hasName(user: NamedUser | null | undefined): boolean {
  return present(user?.name) && user.name.trim() !== "";
}
