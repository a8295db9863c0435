import { useMutation } from "@tanstack/react-query";
import { call } from "../../shared/commands";
import { useStore } from "../app/store";

export interface ProfileUpdate {
  givenName: string;
  familyName: string;
  accessToken: string;
}

// Saves the user's names with the cloud service; the answer is the full name
// the service now holds, which becomes the signed-in user's name.
export function useProfileUpdate() {
  return useMutation({
    mutationFn: ({ givenName, familyName, accessToken }: ProfileUpdate) =>
      call("update_user_profile", { givenName: givenName.trim(), familyName: familyName.trim(), accessToken }),
    onSuccess: (name: string) => {
      const { authUser, setAuthUser } = useStore.getState();
      if (authUser) setAuthUser({ ...authUser, name });
    },
  });
}
