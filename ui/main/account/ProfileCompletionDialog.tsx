import { useState, type FormEvent } from "react";
import { errorMessageOr } from "../../shared/errorText";
import { Modal } from "../../shared/Modal";
import { useProfileUpdate } from "./useProfileUpdate";

interface Props {
  accessToken: string;
  onComplete(name: string): void;
}

// Asks a signed-in user without a name for it; stays until the names are saved.
export function ProfileCompletionDialog({ accessToken, onComplete }: Props) {
  const update = useProfileUpdate();
  const [first, setFirst] = useState("");
  const [last, setLast] = useState("");
  const [validation, setValidation] = useState<string | null>(null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setValidation(null);
    if (first.trim() === "") return setValidation("First name is required");
    if (last.trim() === "") return setValidation("Last name is required");
    try {
      const name = await update.mutateAsync({ givenName: first.trim(), familyName: last.trim(), accessToken });
      onComplete(name);
    } catch (err) {
      console.error("Failed to update profile:", err);
    }
  };

  const failure = update.isError ? errorMessageOr(update.error, "Failed to update profile. Please try again.") : null;
  const shown = validation ?? failure;
  const pending = update.isPending;

  return (
    // No key closes it: it stays until the names are saved.
    <Modal level={1} label="Complete Your Profile" cover="fixed inset-0 z-[1000] flex items-center justify-center bg-black/50 p-4">
      <div className="w-full max-w-md rounded-box bg-base-200 p-6 shadow-xl">
        <h2 className="text-2xl font-bold">Complete Your Profile</h2>
        <p className="mb-6 opacity-70">Please provide your first and last name to continue.</p>
        <form className="space-y-4" onSubmit={submit}>
          <label className="block">
            <span className="label mb-1">First Name</span>
            <input
              className="input w-full"
              placeholder="Enter your first name"
              required
              autoFocus
              disabled={pending}
              value={first}
              onChange={(e) => setFirst(e.target.value)}
            />
          </label>
          <label className="block">
            <span className="label mb-1">Last Name</span>
            <input
              className="input w-full"
              placeholder="Enter your last name"
              required
              disabled={pending}
              value={last}
              onChange={(e) => setLast(e.target.value)}
            />
          </label>
          {shown && (
            <div role="alert" className="alert alert-error text-sm">
              <span>{shown}</span>
            </div>
          )}
          <button type="submit" className="btn btn-primary w-full" disabled={pending}>
            {pending ? (
              <>
                <span className="loading loading-spinner loading-sm" />
                Saving...
              </>
            ) : (
              "Continue"
            )}
          </button>
        </form>
      </div>
    </Modal>
  );
}
